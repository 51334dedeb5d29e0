// The cost of the product's parameters outside the audio thread: creating all 74 from the
// embedded table (what every processor construction does), and the conversions a host or the
// page asks for: range conversions, display texts and typed texts.

#include "plugin/params/ParamHelpers.h"
#include "plugin/params/ParameterDescription.h"
#include "plugin/params/ParameterRanges.h"
#include "processor/ParameterRegistry.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{
// The map holds plain pointers and no processor takes these parameters over, so they are freed by
// hand; the entries dangle afterwards, so the map must not be read again.
void deleteParameters (plugins::ParameterDescriptions& descriptions)
{
    for (auto& [id, d] : descriptions)
        delete d.parameter;
}

void createAllParametersFromTable (benchmark::State& state)
{
    for (auto _ : state)
    {
        // Every iteration builds a fresh set and deletes it inside the timed loop, so the reported
        // time covers destruction as well as creation.
        auto descriptions = Tessel2::ParameterRegistry::readEmbeddedDescriptions();
        benchmark::DoNotOptimize (descriptions.size());
        deleteParameters (descriptions);
    }
    // The count is written by hand rather than taken from the descriptions, so it has to follow
    // the table for the item rate to hold.
    state.SetItemsProcessed (state.iterations() * 74);
}
BENCHMARK (createAllParametersFromTable)->Unit (benchmark::kMicrosecond);

/** One float parameter of the table's kind, kept for the text benchmarks. */
std::unique_ptr<juce::RangedAudioParameter> makeFloat (const char* attribute, float start, float end)
{
    // The range's start doubles as the default value.
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "p", 1 }, "P", juce::NormalisableRange<float> (start, end), start,
                                                        core::gui::paramHelpers::getFloatAttrs (attribute, false));
}

void valueToText (benchmark::State& state, const char* attribute)
{
    auto p = makeFloat (attribute, 0.0f, 1.0f);
    float v = 0.0f;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (p->getText (v, 0));
        // Sweeps the normalised range in steps of 0.001, about a thousand values per pass, so that
        // no single value's text decides the result.
        v = v >= 1.0f ? 0.0f : v + 0.001f;
    }
}
BENCHMARK_CAPTURE (valueToText, decibels, "DB");
BENCHMARK_CAPTURE (valueToText, percent, "PCT");
BENCHMARK_CAPTURE (valueToText, colour, "SAT_COLOR");
BENCHMARK_CAPTURE (valueToText, plain, "");

void textToValue (benchmark::State& state, const char* attribute, const char* text)
{
    auto p = makeFloat (attribute, -24.0f, 24.0f);
    // Built ahead of the loop to keep the string's construction out of the timing.
    const juce::String typed (text);
    for (auto _ : state)
        benchmark::DoNotOptimize (p->getValueForText (typed));
}
BENCHMARK_CAPTURE (textToValue, decibels, "DB", "-3.25 dB");
BENCHMARK_CAPTURE (textToValue, colourBlend, "SAT_COLOR", "pure <-> raise");

// Takes a proportion to a real value and back; in the linear case 0.25 becomes -12 and returns as
// 0.25.
void rangeRoundTrip (benchmark::State& state, juce::NormalisableRange<float> range)
{
    float v = 0.0f;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (range.convertTo0to1 (range.convertFrom0to1 (v)));
        v = v >= 1.0f ? 0.0f : v + 0.001f;
    }
}
BENCHMARK_CAPTURE (rangeRoundTrip, linear, juce::NormalisableRange<float> (-24.0f, 24.0f));
BENCHMARK_CAPTURE (rangeRoundTrip, quartic, core::dsp::getQuarticRange (20.0f, 18000.0f));
BENCHMARK_CAPTURE (rangeRoundTrip, logRatio, core::dsp::getLogRatioRange (20.0f, 20000.0f));
BENCHMARK_CAPTURE (rangeRoundTrip, piecewise, core::dsp::getPiecewiseLogRange (core::dsp::delayHighCutBreakPoints));
} // namespace
