/*
 * Builds the table once, inside a function-local static, and hands out references into it, so what
 * callers receive stays valid until static destruction at exit.
 */
#include "inference/models/ModelTable.h"

#include "inference/models/ModelCacheSettings.h"

namespace se::inference::models
{
namespace
{
struct Table
{
    std::array<ModelDescription, modelCount> descriptions;
    // Bound to the elements of descriptions, so filling entry 0 later shows through; a copied
    // Table would still refer to the original's elements.
    std::array<std::reference_wrapper<const ModelDescription>, modelCount> references;

    Table()
        : descriptions {},
          references { descriptions[0], descriptions[1], descriptions[2], descriptions[3] }
    {
        const auto digest = detail::beatModelSha256();
        descriptions[0] = ModelDescription { beatModelFileName, beatModelSize, digest,
                                             { Part { beatModelFileName, beatModelSize, digest } } };
    }
};
} // namespace

const std::array<std::reference_wrapper<const ModelDescription>, modelCount>& modelTable()
{
    static const Table table;
    return table.references;
}
} // namespace se::inference::models
