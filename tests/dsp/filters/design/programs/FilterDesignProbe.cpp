// Prints designs, prototypes and elliptic-function values for requests read from standard input,
// one request a line, one answer a line, so that a script can compare them with scipy and mpmath.
//
//   second <type> <warpMode> <kind> <Hz> <q> <gainDb> <sampleRate> <c>  -> kind g k d gkd mixLow mixBand mixHigh
//   sections <key>=<value> ...                                         -> the same record (designSections)
//   prototype <key>=<value> ... n=<1|2>                                -> zeroCount poleCount then re im pairs
//   ellipk <k>                                                         -> K K'
//   cd | acd | asn <re> <im> <k>                                       -> re im
//   ellipmod <order> <rippleDb> <selectivity>                          -> k
// Keys: type family method kind order ripple atten sel bessel prewarp hz q gain c compress variant fs

#include "dsp/filters/design/EllipticFunctions.h"
#include "dsp/filters/design/SecondOrderDesign.h"
#include "dsp/filters/design/SectionDesigner.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

using namespace core::dsp::modern_filter_detail;

namespace
{
void printRecord (const SvfCoefficients& c)
{
    std::printf ("%d %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", c.structureKind, c.g, c.k, c.d, c.gkd, c.mixLow, c.mixBand, c.mixHigh);
}

void printComplex (const std::complex<float> z)
{
    std::printf ("%.9g %.9g\n", z.real(), z.imag());
}

struct Request
{
    FilterDesignSpec spec;
    double sampleRate = 48000.0;
    int sectionOrder = 2;
};

bool parseKeys (std::istringstream& in, Request& r)
{
    std::string item;
    while (in >> item)
    {
        const auto eq = item.find ('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = item.substr (0, eq);
        const double v = std::stod (item.substr (eq + 1));
        const int i = static_cast<int> (v);
        const float f = static_cast<float> (v);
        auto& s = r.spec;
        if (key == "type") s.responseType = i;
        else if (key == "family") s.family = i;
        else if (key == "method") s.method = i;
        else if (key == "kind") s.structureKind = i;
        else if (key == "order") s.order = i;
        else if (key == "ripple") s.passbandRippleDb = f;
        else if (key == "atten") s.stopbandAttenuationDb = f;
        else if (key == "sel") s.selectivity = f;
        else if (key == "bessel") s.besselDelayNormalised = i;
        else if (key == "prewarp") s.prewarpConstant = f;
        else if (key == "hz") s.frequencyHz = f;
        else if (key == "q") s.q = f;
        else if (key == "gain") s.gainDb = f;
        else if (key == "c") s.warpConstant = f;
        else if (key == "compress") s.compressAngle = i;
        else if (key == "variant") s.matchedVariant = i;
        else if (key == "fs") r.sampleRate = v;
        else if (key == "n") r.sectionOrder = i;
        else return false;
    }
    return true;
}
} // namespace

int main()
{
    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream in (line);
        std::string command;
        in >> command;
        if (command == "second")
        {
            int type = 0, warp = 0, kind = 0;
            float hz = 0, q = 0, gain = 0, c = 0;
            double fs = 0;
            in >> type >> warp >> kind >> hz >> q >> gain >> fs >> c;
            printRecord (designSecondOrder (type, warp, kind, hz, q, gain, fs, c));
        }
        else if (command == "sections" || command == "prototype")
        {
            Request r;
            if (! parseKeys (in, r))
            {
                std::printf ("error bad request\n");
                continue;
            }
            if (command == "sections")
            {
                printRecord (designSections (r.spec, nullptr, r.sampleRate));
                continue;
            }
            const auto roots = designLowpassPrototype (r.spec, r.sectionOrder, nullptr);
            std::printf ("%zu %zu", roots.zeroCount, roots.poleCount);
            for (const auto z : roots.zeroSpan())
                std::printf (" %.9g %.9g", z.real(), z.imag());
            for (const auto p : roots.poleSpan())
                std::printf (" %.9g %.9g", p.real(), p.imag());
            std::printf ("\n");
        }
        else if (command == "ellipk")
        {
            float k = 0;
            in >> k;
            const auto integrals = ellipticIntegralK (k);
            std::printf ("%.9g %.9g\n", integrals.k, integrals.kPrime);
        }
        else if (command == "cd" || command == "acd" || command == "asn")
        {
            float re = 0, im = 0, k = 0;
            in >> re >> im >> k;
            const std::complex<float> z (re, im);
            printComplex (command == "cd" ? jacobiCd (z, k) : command == "acd" ? jacobiComplexInverse (z, k) : jacobiComplexInverseSn (z, k));
        }
        else if (command == "ellipmod")
        {
            int order = 2;
            float ripple = 0, selectivity = 0;
            in >> order >> ripple >> selectivity;
            std::printf ("%.9g\n", designEllipticPrototype (order, ripple, selectivity));
        }
        else
        {
            std::printf ("error unknown command\n");
        }
    }
    return 0;
}
