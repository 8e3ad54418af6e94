#pragma once
// Diagnostic lines on standard error. Every line is written whole under one process-wide
// lock, so lines of concurrent threads never interleave.

#include <string_view>

#include "extractor/foundation/error.h"

namespace hm {

// Writes `line` followed by a line break to standard error. Bytes are written as given
// (the system's texts are UTF-8). Failures to write are ignored: diagnostics never change
// an outcome.
void writeDiagnosticLine(std::string_view line) noexcept;

// Writes `text` exactly as given (no line break added) as one piece under the same lock,
// for multi-line reports assembled in a buffer beforehand.
void writeDiagnosticText(std::string_view text) noexcept;

// Writes prefix + "error." + name, the common shape of an error diagnostic.
void writeErrorDiagnostic(std::string_view prefix, Error error) noexcept;

}  // namespace hm
