/*
 * Pins the error that the inference code throws and the two helpers around it: the printed name of
 * a code, and the progress report that turns a refusal into an exception. Casts to and from int
 * fix the numeric values of the codes as well as their names.
 */
#include "inference/Error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace error_test
{

using se::inference::Error;
using se::inference::ErrorCode;

TEST (InferenceError, CarriesItsMessageAndCodeAndIsCaughtAsARuntimeError)
{
    try
    {
        throw Error (ErrorCode::invalidModel, "Invalid model final0 resource header");
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "Invalid model final0 resource header");
        const auto* typed = dynamic_cast<const Error*> (&error);
        ASSERT_NE (typed, nullptr);
        // invalidModel has to stay 5, the same number the name table below gives it.
        EXPECT_EQ (static_cast<int> (typed->code), 5);
    }
}

TEST (InferenceError, EveryCodeHasItsPrintedNameAndOthersAreUnknown)
{
    // The codes run from 0 to 6; 7, -1 and 1000 are cast in to show that a value outside them gets
    // a name too.
    const std::pair<int, const char*> names[] = {
        { 0, "invalid_input" }, { 1, "insufficient_beats" }, { 2, "cancelled" }, { 3, "resource_limit" },
        { 4, "model_unavailable" }, { 5, "invalid_model" }, { 6, "audio_format" },
        { 7, "unknown" }, { -1, "unknown" }, { 1000, "unknown" },
    };
    for (const auto& [value, name] : names)
        EXPECT_STREQ (se::bar::errorName (static_cast<ErrorCode> (value)), name) << value;
}

TEST (InferenceError, ProgressReportsSkipAnEmptyCallbackAndRaiseCancellationOnFalse)
{
    EXPECT_NO_THROW (se::bar::detail::reportProgress ({}, "inference", 0.5));

    std::string stage;
    // A fraction no report here uses, so 0.25 can only come from the callback.
    double fraction = -1.0;
    se::bar::detail::reportProgress ([&] (const char* s, double f) { stage = s; fraction = f; return true; }, "features", 0.25);
    EXPECT_EQ (stage, "features");
    EXPECT_DOUBLE_EQ (fraction, 0.25);

    try
    {
        se::bar::detail::reportProgress ([] (const char*, double) { return false; }, "inference", 1.0);
        FAIL() << "a false answer must cancel";
    }
    catch (const Error& error)
    {
        EXPECT_EQ (error.code, ErrorCode::cancelled);
        EXPECT_STREQ (error.what(), "Analysis cancelled");
    }
}

} // namespace error_test
