#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/reflect/JsonReflector.h"
#include "runtime/reflect/Reflector.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Miro
{
/** Reflects a dynamic JSON value through any visitor. Reading rebuilds the value from what the
    visitor answers (an absent target leaves it as it was); writing describes it member by member
    and element by element. Nothing happens when the visitor's context is a schema visit. */
void reflect (Reflector& visitor, Json::Value& value);

// Scalars: the visitor's target is the variable itself.
void reflect (Reflector& visitor, bool& value);
void reflect (Reflector& visitor, std::int32_t& value);
void reflect (Reflector& visitor, std::int64_t& value);
void reflect (Reflector& visitor, double& value);
/** Written as a double; read from a number and narrowed. */
void reflect (Reflector& visitor, float& value);
void reflect (Reflector& visitor, std::string& value);

/** A pair of floats as a two-element array of doubles: element 0 is `first`. */
void reflectFloatPair (Reflector& visitor, std::pair<float, float>& pair);
inline void reflect (Reflector& visitor, std::pair<float, float>& pair)
{
    reflectFloatPair (visitor, pair);
}

/** A vector as an array. Reading an array replaces the vector by as many elements as the
    array has (each read into a default-made element); any other target leaves it. */
template <typename T>
void reflect (Reflector& visitor, std::vector<T>& values)
{
    if (visitor.context().schema)
        return;
    const auto elementContext = visitor.context().child (0);
    if (visitor.isReading())
    {
        if (visitor.kind() != ValueKind::Array)
            return;
        std::vector<T> result (static_cast<std::size_t> (visitor.size()));
        for (std::size_t i = 0; i < result.size(); ++i)
            reflect (visitor.reflectElement (i, elementContext), result[i]);
        values = std::move (result);
        return;
    }
    visitor.resize (values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        reflect (visitor.reflectElement (i, elementContext), values[i]);
}

/** The named member of a visitor: its child is made with the parent's context, shape 0 and all
    flags clear, and the variable is reflected through it. */
template <typename T>
void reflect (Field field, T& value)
{
    reflect (field.visitor->reflectMember (field.nameView(), field.visitor->context().child (0)), value);
}

/** Writes a typed value into a fresh JSON value through a write-mode JsonReflector made with
    the given shape and name. */
template <typename T>
[[nodiscard]] Json::Value toJsonValue (const T& value, std::int32_t shape = 2, std::string name = {})
{
    Json::Value result;
    Reflector::Context context;
    context.mode = 0;
    context.shape = shape;
    context.name = std::move (name);
    JsonReflector visitor (result, std::move (context));
    T copy = value; // reflect operations take their variable by reference in both directions
    reflect (visitor, copy);
    return result;
}
} // namespace Miro
