#pragma once

/** The monitor stage's impulse responses, embedded as constant data (encoded WAV files; a NUL
    byte follows each, not counted in its size). Any thread. */
namespace BinaryData
{
/** A near-field two-way monitor on a desk. */
extern const char* const NS10NEWShort_wav;
extern const int NS10NEWShort_wavSize;
/** A small phone loudspeaker in a short room. */
extern const char* const phone_wav;
extern const int phone_wavSize;
} // namespace BinaryData
