#pragma once

/** The named resources embedded in the plug-in as constant data: byte blocks with a size, each
    followed by a NUL byte that the size does not count. An identifier is the source file's name
    with its dot spelled as an underscore. Everything here is constant and may be read from any
    thread. */
namespace BinaryData
{
/** The notices of the components the plug-in links or ships, plain text. */
extern const char* const licenses_txt;
extern const int licenses_txtSize;
/** A near-field two-way monitor on a desk (encoded WAV file). */
extern const char* const NS10NEWShort_wav;
extern const int NS10NEWShort_wavSize;
/** A small phone loudspeaker in a short room (encoded WAV file). */
extern const char* const phone_wav;
extern const int phone_wavSize;

/** The identifiers, in the order above, and the source file name of each. */
constexpr int namedResourceListSize = 3;
extern const char* const namedResourceList[namedResourceListSize];
extern const char* const originalFilenames[namedResourceListSize];

/** The resource whose identifier is exactly `resourceNameUTF8`, with its size in `dataSizeInBytes`;
    null with size 0 for a null, empty or unknown identifier. Any thread. */
const char* getNamedResource (const char* resourceNameUTF8, int& dataSizeInBytes);

/** The source file name of the resource `resourceNameUTF8`, or null when it names none. Any
    thread. */
const char* getNamedResourceOriginalFilename (const char* resourceNameUTF8);
} // namespace BinaryData
