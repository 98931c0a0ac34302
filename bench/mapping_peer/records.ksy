{
  "meta": {"id": "records", "endian": "le"},
  "seq": [
    {"id": "records", "type": "record", "repeat": "eos"}
  ],
  "types": {
    "record": {
      "seq": [
        {"id": "a", "type": "u4"},
        {"id": "b", "type": "u4"},
        {"id": "c", "type": "u4"},
        {"id": "d", "type": "u4"}
      ]
    }
  }
}
