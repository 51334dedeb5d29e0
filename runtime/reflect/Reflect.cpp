/*
 * Connects visitors with dynamic JSON values, scalars and float pairs. To read a JSON value it
 * asks the visitor for the kind, then for the size or the keys, and rebuilds the value
 * recursively; to write one it walks the value and makes the matching visitor calls. Each child is
 * finished before the next is opened, because a visitor has one child at a time. In a schema visit
 * these operations do nothing.
 */
#include "runtime/reflect/Reflect.h"

namespace Miro
{
namespace
{
void readValue (Reflector& visitor, Json::Value& value)
{
    // The child context keeps the reading mode. JsonReflector looks at the shape only when
    // writing, so the 4 has no effect on it here.
    const auto childContext = visitor.context().child (4);
    switch (visitor.kind())
    {
        case ValueKind::None:
            return;

        // An explicit null overwrites the value, whereas a missing target above leaves it alone.
        case ValueKind::Null:
            value = Json::Value();
            return;

        case ValueKind::Bool:
        {
            bool b = false;
            visitor.reflectValue (&b);
            value = b;
            return;
        }

        case ValueKind::Number:
        {
            // Integers travel as 64-bit values, so 9007199254740993 keeps its last digit, which a
            // double would lose. A visitor that does not override isInteger has its numbers read
            // as doubles.
            if (visitor.isInteger())
            {
                std::int64_t i = 0;
                visitor.reflectValue (&i);
                value = i;
            }
            else
            {
                double d = 0.0;
                visitor.reflectValue (&d);
                value = d;
            }
            return;
        }

        case ValueKind::String:
        {
            std::string s;
            visitor.reflectValue (&s);
            value = std::move (s);
            return;
        }

        case ValueKind::Array:
        {
            // The array is built aside and moved in at the end, so an exception from a nested read
            // leaves the caller's value as it was.
            Json::Array array (static_cast<std::size_t> (visitor.size()));
            for (std::size_t i = 0; i < array.size(); ++i)
                readValue (visitor.reflectElement (i, childContext), array[i]);
            value = std::move (array);
            return;
        }

        case ValueKind::Object:
        {
            Json::Object object;
            for (auto& name : visitor.keys())
            {
                // keys() gives the names in key order, so the end of the object is the right hint
                // for each insertion.
                auto& member = object.try_emplace (object.end(), name)->second;
                readValue (visitor.reflectMember (name, childContext), member);
            }
            value = std::move (object);
            return;
        }
    }
}

// The shape makes a child create its container even when nothing is visited in it: an empty object
// is passed as 1 and appears as an object, not as null.
std::int32_t shapeFor (const Json::Value& value) noexcept
{
    return value.isObject() ? 1 : value.isArray() ? 2 : 0;
}

void writeValue (Reflector& visitor, const Json::Value& value)
{
    switch (value.kind())
    {
        case Json::Kind::Null:
            visitor.reflectNull();
            return;

        case Json::Kind::Bool:
        {
            bool b = value.asBool();
            visitor.reflectValue (&b);
            return;
        }

        case Json::Kind::Integer:
        {
            auto i = std::get<std::int64_t> (value.variant());
            visitor.reflectValue (&i);
            return;
        }

        case Json::Kind::Double:
        {
            auto d = std::get<double> (value.variant());
            visitor.reflectValue (&d);
            return;
        }

        case Json::Kind::String:
        {
            // The visitor takes a mutable pointer in both directions; writing only reads it.
            auto s = value.asString();
            visitor.reflectValue (&s);
            return;
        }

        case Json::Kind::Array:
        {
            const auto& array = value.asArray();
            // Setting the length first drops surplus elements of a longer target and turns the
            // target into an array even when the count is 0.
            visitor.resize (array.size());
            for (std::size_t i = 0; i < array.size(); ++i)
                writeValue (visitor.reflectElement (i, visitor.context().child (shapeFor (array[i]))), array[i]);
            return;
        }

        case Json::Kind::Object:
        {
            // An empty object makes no visitor call here, so it depends on the shape the visitor
            // was made with. When JsonReflector writes over a filled object, members whose keys
            // are not in this value remain.
            for (const auto& [key, member] : value.asObject())
                writeValue (visitor.reflectMember (key, visitor.context().child (shapeFor (member))), member);
            return;
        }
    }
}

// Direction is left to the visitor, which either fills the variable or copies from it through the
// same pointer.
template <typename T>
void reflectScalar (Reflector& visitor, T& value)
{
    if (! visitor.context().schema)
        visitor.reflectValue (&value);
}
} // namespace

void reflect (Reflector& visitor, Json::Value& value)
{
    if (visitor.context().schema)
        return;
    if (visitor.isReading())
        readValue (visitor, value);
    else
        writeValue (visitor, value);
}

void reflect (Reflector& visitor, bool& value) { reflectScalar (visitor, value); }
void reflect (Reflector& visitor, std::int32_t& value) { reflectScalar (visitor, value); }
void reflect (Reflector& visitor, std::int64_t& value) { reflectScalar (visitor, value); }
void reflect (Reflector& visitor, double& value) { reflectScalar (visitor, value); }
void reflect (Reflector& visitor, std::string& value) { reflectScalar (visitor, value); }

void reflect (Reflector& visitor, float& value)
{
    if (visitor.context().schema)
        return;
    // ValuePointer has no float alternative, so a double stands in. It starts from the current
    // value, so when the visitor finds no number, the old value is narrowed back rather than 0.
    double d = value;
    visitor.reflectValue (&d);
    if (visitor.isReading())
        value = Json::narrowToFloat (d);
}

void reflectFloatPair (Reflector& visitor, std::pair<float, float>& pair)
{
    if (visitor.context().schema)
        return;
    const auto elementContext = visitor.context().child (0);
    // Writing fixes the length at exactly two. Reading does not check it: through JsonReflector, a
    // one-element array sets first and leaves second, and extra elements are ignored.
    if (! visitor.isReading())
        visitor.resize (2);
    reflect (visitor.reflectElement (0, elementContext), pair.first);
    reflect (visitor.reflectElement (1, elementContext), pair.second);
}
} // namespace Miro
