{
  "meta": {"id": "chunks", "endian": "be"},
  "seq": [
    {"id": "signature", "size": 8},
    {"id": "chunks", "type": "chunk", "repeat": "eos"}
  ],
  "types": {
    "chunk": {
      "seq": [
        {"id": "length", "type": "u4"},
        {"id": "type", "type": "str", "size": 4, "encoding": "ISO-8859-1"},
        {"id": "data", "size": "length"},
        {"id": "crc", "type": "u4"}
      ]
    }
  }
}
