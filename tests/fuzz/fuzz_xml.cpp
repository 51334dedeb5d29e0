// The XML reader: any bytes either fail with a ParseError or give an element tree that the
// writer's compact text reads back to exactly, and whose text is then a fixed point.
#include "FuzzCheck.h"
#include "runtime/xml/XmlReader.h"
#include "runtime/xml/XmlWriter.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    Miro::Xml::Element root;
    try
    {
        root = Miro::Xml::parse (reinterpret_cast<const char*> (data), size);
    }
    catch (const Miro::Xml::ParseError&)
    {
        return 0;
    }

    const std::string written = Miro::Xml::toString (root);
    Miro::Xml::Element again;
    try
    {
        again = Miro::Xml::parse (written);
    }
    catch (const Miro::Xml::ParseError& e)
    {
        std::fprintf (stderr, "written text does not read back: %s\n%s\n", e.what(), written.c_str());
        std::abort();
    }
    FUZZ_CHECK (again == root);
    FUZZ_CHECK (Miro::Xml::toString (again) == written);
    return 0;
}
