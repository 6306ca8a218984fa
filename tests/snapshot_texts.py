"""The snapshot files' names and the texts that saving and loading answer or
print, shared by the snapshot tests."""

BIN = ".zelk_arena.bin"
JSON = ".zelk_arena.json"
EMPTY_JSON = '{"nodes":[{"value":null,"version":0}],"edges":[{"value":null,"version":0}]}'
SAVED = '{"msg":"Arena serialized to disk (dual format)","status":"success"}'
FROM_BIN = '{"msg":"Arena loaded from binary disk","status":"success"}'
FROM_JSON = '{"msg":"Arena hydrated from JSON fallback disk","status":"success"}'
NOT_FOUND = "Binary snapshot not found, checking for JSON snapshot."
BAD_BIN = "Binary deserialization failed (schema mismatch or corruption): "
