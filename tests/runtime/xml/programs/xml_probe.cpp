// Reads a batch of documents for a script that compares the reader with another XML parser.
// Input records on stdin: a 32-bit little-endian byte count, then the document. For each, one
// output record: "ok\n" and the root written back compactly, or "error\n" and the message.
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include "tests/runtime/programs/RecordStream.h"

#include <cstdio>
#include <string>

int main()
{
    std::string document;
    while (t2test::readRecord (stdin, document))
    {
        try
        {
            t2test::writeRecord (stdout, "ok\n" + Miro::Xml::toString (Miro::Xml::parse (document)));
        }
        catch (const Miro::Xml::ParseError& e)
        {
            t2test::writeRecord (stdout, std::string ("error\n") + e.what());
        }
    }
    return std::fflush (stdout) == 0 ? 0 : 1;
}
