// Runs the text functions over a batch of inputs for a script that checks them against other
// implementations. Input and output on the standard streams are records: a 32-bit little-endian
// byte count, then the bytes. Usage: text_probe decode|base64
#include "runtime/text/Base64.h"
#include "runtime/text/TextUtilities.h"

#include "tests/runtime/programs/RecordStream.h"

#include <cstdio>
#include <cstring>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 2 || (std::strcmp (argv[1], "decode") != 0 && std::strcmp (argv[1], "base64") != 0))
    {
        std::fprintf (stderr, "usage: text_probe decode|base64\n");
        return 2;
    }
    const bool decode = std::strcmp (argv[1], "decode") == 0;

    std::string input;
    while (t2test::readRecord (stdin, input))
        t2test::writeRecord (stdout, decode ? okvp::decodeTextToUtf8 (input) : okvp::encodeBase64 (input));
    return std::fflush (stdout) == 0 ? 0 : 1;
}
