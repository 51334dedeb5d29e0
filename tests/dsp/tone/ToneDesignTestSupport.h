#pragma once

#include "dsp/filters/design/AnalogSection.h"
#include "dsp/filters/design/DigitalBiquad.h"
#include "dsp/filters/design/SvfCoefficients.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <string>
#include <vector>

namespace tone_test
{
using core::dsp::modern_filter_detail::AnalogSection;
using core::dsp::modern_filter_detail::DigitalBiquad;
using core::dsp::modern_filter_detail::SvfCoefficients;
using cd = std::complex<double>;

/** The reference answers of a python script: one row of numbers a line. `error` is empty on
    success, else the reason (scipy missing, the script failing). */
struct ScriptAnswer
{
    std::vector<std::vector<double>> rows;
    std::string error;
};

/** Runs a script with Debian's interpreter (whose scipy and mpmath are the references: packages
    python3-scipy and python3-mpmath), feeding `input` through a file argument. */
inline ScriptAnswer runReferenceScript (const char* script, const std::string& input)
{
    ScriptAnswer answer;
    const auto inputFile = juce::File::createTempFile (".txt");
    const auto scriptFile = juce::File::createTempFile (".py");
    inputFile.replaceWithText (input);
    scriptFile.replaceWithText (script);
    const juce::String python = juce::File ("/usr/bin/python3").existsAsFile() ? "/usr/bin/python3" : "python3";

    juce::ChildProcess process;
    if (! process.start (juce::StringArray { python, scriptFile.getFullPathName(), inputFile.getFullPathName() },
                         juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
    {
        answer.error = "cannot start python3";
        return answer;
    }
    const auto output = process.readAllProcessOutput().toStdString();
    process.waitForProcessToFinish (120000);
    inputFile.deleteFile();
    scriptFile.deleteFile();
    if (process.getExitCode() != 0)
    {
        answer.error = output;
        return answer;
    }
    std::istringstream lines (output);
    std::string line;
    while (std::getline (lines, line))
    {
        std::istringstream values (line);
        std::vector<double> row;
        double v = 0.0;
        while (values >> v)
            row.push_back (v);
        answer.rows.push_back (std::move (row));
    }
    return answer;
}

/** H (s) of an analog section in double. */
inline cd sectionResponse (const AnalogSection& s, const cd x)
{
    if (s.order == 1)
        return (double (s.num[0]) * x + double (s.num[1])) / (double (s.den[0]) * x + double (s.den[1]));
    return (double (s.num[0]) * x * x + double (s.num[1]) * x + double (s.num[2]))
           / (double (s.den[0]) * x * x + double (s.den[1]) * x + double (s.den[2]));
}

/** H (e^jw) of a digital biquad in double. */
inline cd biquadResponse (const DigitalBiquad& q, const double w)
{
    const cd z1 = std::polar (1.0, -w);
    return (double (q.b0) + double (q.b1) * z1 + double (q.b2) * z1 * z1) / (1.0 + double (q.a1) * z1 + double (q.a2) * z1 * z1);
}

/** H (e^jw) of a linear state-variable set: (mixHigh S^2 + mixBand S + mixLow) / (S^2 + k S + 1),
    S = (1 / g) (1 - z^-1) / (1 + z^-1). */
inline cd setResponse (const SvfCoefficients& c, const double w)
{
    const cd z1 = std::polar (1.0, -w);
    const cd s = (1.0 - z1) / ((1.0 + z1) * double (c.g));
    return (double (c.mixHigh) * s * s + double (c.mixBand) * s + double (c.mixLow)) / (s * s + double (c.k) * s + 1.0);
}

inline double db (const double x) { return 20.0 * std::log10 (x); }
} // namespace tone_test
