// Prints the analog sections that designEqSectionsDouble gives, one request a line:
//   family responseType order frequencyHz q rippleDb attenuationDb besselDelayNormalised sampleRate
// answers "count" followed by order b2 b1 b0 a2 a1 a0 for each section (first-order sections as
// order b1 b0 0 a1 a0 0), in radians per sample.

#include "dsp/filters/eqkernel/EqSectionDesignDouble.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

using namespace core::dsp::modern_filter_detail;

int main()
{
    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream in (line);
        SarkkaEqDesign design;
        double sampleRate = 0.0;
        if (! (in >> design.family >> design.responseType >> design.order >> design.frequencyHz >> design.q
               >> design.passbandRippleDb >> design.stopbandAttenuationDb >> design.besselDelayNormalised >> sampleRate))
        {
            std::printf ("error: cannot read '%s'\n", line.c_str());
            continue;
        }
        EllipticPrototypeCacheDouble cache;
        std::array<PreciseAnalogSection, maximumEqSections> sections {};
        const int count = designEqSectionsDouble (design, cache, sections, sampleRate);
        std::printf ("%d", count);
        for (int i = 0; i < count; ++i)
        {
            const auto& s = sections[static_cast<std::size_t> (i)];
            std::printf (" %d %.17g %.17g %.17g %.17g %.17g %.17g", s.order, s.num[0], s.num[1], s.num[2], s.den[0], s.den[1], s.den[2]);
        }
        std::printf ("\n");
    }
    return 0;
}
