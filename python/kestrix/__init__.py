"""kestrix: operations tool. This distribution carries its native modules."""
