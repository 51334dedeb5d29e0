/*
 * Allocates the zero-filled matrices that hold analysis features, rejecting sizes that are too
 * large before the product is formed.
 */
#include "reference/analysis/AnalysisRecords.h"

namespace se::bar::detail
{
Matrix zeroMatrix (std::uint64_t rows, std::uint64_t cols)
{
    constexpr std::uint64_t limit = (std::uint64_t { 1 } << 62) - 1;
    // Dividing the limit keeps rows * cols from wrapping; zero columns skip the division.
    if (cols != 0 && rows > limit / cols)
        throw se::inference::Error (se::inference::ErrorCode::resourceLimit, "Feature matrix exceeds addressable storage");
    Matrix matrix;
    matrix.rows = rows;
    matrix.cols = cols;
    matrix.data.assign (static_cast<std::size_t> (rows * cols), 0.0f);
    return matrix;
}
} // namespace se::bar::detail
