/*
 * Default behaviour for visitors: enums and unknown types become a plain reflectValue call, while
 * polymorphic and tagged types are refused with an exception.
 */
#include "runtime/reflect/Reflector.h"

#include <stdexcept>

namespace Miro
{
void Reflector::reflectEnum()
{
    // When reading, the visitor fills only this local, and the result is dropped.
    std::string text = "enum";
    reflectValue (&text);
}

void Reflector::reflectUnknown()
{
    std::int64_t zero = 0;
    reflectValue (&zero);
}

void Reflector::reflectPolymorphic (std::string_view typeName)
{
    throw std::logic_error ("Reflector does not support polymorphic dispatch (" + std::string (typeName) + ").");
}

void Reflector::reflectTagged()
{
    throw std::logic_error ("Reflector does not support internally tagged unions (reflectTagged).");
}
} // namespace Miro
