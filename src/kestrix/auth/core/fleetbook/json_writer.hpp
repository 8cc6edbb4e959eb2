// The store's JSON text, written natively where that cannot be told apart from the standard
// library's.
//
// Every edit rewrites systems.json as `json.dumps(records, ensure_ascii=False, indent=2)`, and on
// 3.12 that call takes the pure-Python encoder: most of an edit of a large store went there. The
// native writer makes the same text, straight as the UTF-8 bytes that are written, but only while
// it cannot differ from that call: the module's `json` and everything the call reads when it runs
// (json.dumps, the encoder class, the encoder module's namespace, the built-ins it names, the
// functions' code and defaults) are still what they were at start-up, and the document holds
// nothing but exact dict, list, str, int, float, bool and None. Anything else (a subclass, a tuple,
// a lone surrogate, a cycle, a document too deep for the interpreter's recursion budget) sends the
// whole document through `json.dumps`, so every error and odd case stays the interpreter's.
#pragma once

#include "support/ref.hpp"

namespace fleetbook {

// Remembers the json machinery as it is now, at module start-up, with strong references kept for
// the life of the process: `json` is the module the module namespace binds.
void remember_standard_json(kx::Borrowed json);

// The UTF-8 bytes of `json.dumps(document, ensure_ascii=False, indent=2)`, made natively when
// `json` (the module's `json` as bound now) and the document allow it; otherwise an empty
// reference, and the caller makes the text through `json.dumps` itself. Never raises for the
// document's sake.
kx::Ref native_indented_json(kx::Borrowed json, kx::Borrowed document);

// `file.write(document)` for a store document: the text of json.dumps as it is, or the bytes of the
// native writer, which go to the text file's binary buffer when it would encode them exactly so
// (a text file of io.open, as io.open was at start-up, writing strict UTF-8) and are otherwise
// written as the text they encode.
void write_document(kx::Borrowed file, kx::Borrowed document);

}  // namespace fleetbook
