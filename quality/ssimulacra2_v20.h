// The first published version of the score (SSIMULACRA 2.0, autumn 2022): the same pipeline as
// Ssimulacra2 with 2.0's weights, X scaling and final mapping. The application does not use it;
// the benchmark and the tests do, to compare with independent builds that still compute 2.0 (the
// WebAssembly oracle calc-s2-rust is one), so that a difference between such a build and the
// shipped 2.1 score can be told apart from a fault in either.
#pragma once

#include "quality/ssimulacra2.h"

namespace quorv::quality {

// Version 2.0 of the score of `distorted` against `original`; refused as Ssimulacra2 refuses.
std::expected<double, std::string> Ssimulacra2Version20(const SrgbView& original, const SrgbView& distorted);

}  // namespace quorv::quality
