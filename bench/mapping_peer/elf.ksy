{
  "meta": {"id": "elf", "endian": "le"},
  "seq": [
    {"id": "magic", "contents": [127, 69, 76, 70]},
    {"id": "elf_class", "type": "u1"},
    {"id": "data", "type": "u1"},
    {"id": "ident_version", "type": "u1"},
    {"id": "osabi", "type": "u1"},
    {"id": "padding", "size": 8},
    {"id": "file_type", "type": "u2"},
    {"id": "machine", "type": "u2"},
    {"id": "version", "type": "u4"},
    {"id": "entry", "type": "u8"},
    {"id": "phoff", "type": "u8"},
    {"id": "shoff", "type": "u8"},
    {"id": "flags", "type": "u4"},
    {"id": "ehsize", "type": "u2"},
    {"id": "phentsize", "type": "u2"},
    {"id": "phnum", "type": "u2"},
    {"id": "shentsize", "type": "u2"},
    {"id": "shnum", "type": "u2"},
    {"id": "shstrndx", "type": "u2"}
  ],
  "instances": {
    "sections": {"pos": "shoff", "type": "section", "repeat": "expr", "repeat-expr": "shnum"}
  },
  "types": {
    "section": {
      "seq": [
        {"id": "name", "type": "u4"},
        {"id": "sectype", "type": "u4"},
        {"id": "secflags", "type": "u8"},
        {"id": "addr", "type": "u8"},
        {"id": "offset", "type": "u8"},
        {"id": "len", "type": "u8"},
        {"id": "link", "type": "u4"},
        {"id": "info", "type": "u4"},
        {"id": "align", "type": "u8"},
        {"id": "entsize", "type": "u8"}
      ],
      "instances": {
        "symbols": {"pos": "offset", "size": "len", "type": "symbols", "if": "sectype == 2"},
        "strings": {"pos": "offset", "size": "len", "type": "strings", "if": "sectype == 3"}
      }
    },
    "symbols": {"seq": [{"id": "entries", "type": "symbol", "repeat": "eos"}]},
    "symbol": {
      "seq": [
        {"id": "name", "type": "u4"},
        {"id": "info", "type": "u1"},
        {"id": "other", "type": "u1"},
        {"id": "shndx", "type": "u2"},
        {"id": "value", "type": "u8"},
        {"id": "len", "type": "u8"}
      ]
    },
    "strings": {"seq": [{"id": "entries", "type": "strz", "encoding": "ISO-8859-1", "repeat": "eos"}]}
  }
}
