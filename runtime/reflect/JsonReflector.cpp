/*
 * Moves values between a describer's variables and a Json::Value tree, with one visitor for each
 * level of nesting. A scalar visit copies to or from the current node, and a member or element
 * visit aims the single child visitor at the node below. The context's mode settles the direction
 * on each call. When a read finds no node, the child gets a null scratch value and an absent flag,
 * so describers need no existence check of their own. A deferred member is built aside in the
 * parent and joins the object when its child is committed, which must happen before the parent
 * opens another child.
 */
#include "runtime/reflect/JsonReflector.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace Miro
{
namespace
{
/** A double truncated toward zero and saturated to the integer type's range; NaN gives nothing
    so that the caller's variable keeps its value. */
template <typename Int>
bool truncateSaturated (double d, Int& out) noexcept
{
    // NaN would fail both range tests below and reach the cast, where converting it to an integer
    // is undefined.
    if (std::isnan (d))
        return false;
    constexpr double low = static_cast<double> (std::numeric_limits<Int>::min()); // -2^(n-1), exact
    constexpr double high = -low;                                                 //  2^(n-1)
    // The upper bound is the first value that does not fit, hence >=. For 32 bits, 2147483647.5
    // still casts to 2147483647, while 2147483648.0 saturates to the same number.
    if (d >= high)
        out = std::numeric_limits<Int>::max();
    else if (d < low)
        out = std::numeric_limits<Int>::min();
    else
        out = static_cast<Int> (d); // truncates toward zero, and the result fits
    return true;
}

// The variable's type picks a branch at compile time and the stored alternative is tested at run
// time. Without a match nothing is assigned, so text, bools and numbers are not converted into one
// another.
void readInto (const Json::Value& source, ValuePointer value)
{
    std::visit (
        [&source] (auto* variable)
        {
            using T = std::remove_pointer_t<decltype (variable)>;
            const auto& storage = source.variant();
            if constexpr (std::is_same_v<T, bool>)
            {
                if (const auto* b = std::get_if<bool> (&storage))
                    *variable = *b;
            }
            else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
            {
                // An integer keeps its low bits (two's complement wrap for 32-bit variables).
                if (const auto* i = std::get_if<std::int64_t> (&storage))
                    *variable = static_cast<T> (*i);
                else if (const auto* d = std::get_if<double> (&storage))
                    truncateSaturated (*d, *variable);
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                // Both number forms are accepted, so 3 and 3.0 read alike. Integers beyond 2^53 in
                // magnitude may be rounded here.
                if (const auto* d = std::get_if<double> (&storage))
                    *variable = *d;
                else if (const auto* i = std::get_if<std::int64_t> (&storage))
                    *variable = static_cast<double> (*i);
            }
            else
            {
                // A new alternative in ValuePointer stops the build here until it gets a branch of
                // its own.
                static_assert (std::is_same_v<T, std::string>);
                if (const auto* s = std::get_if<std::string> (&storage))
                    *variable = *s;
            }
        },
        value);
}

Json::Value makeValue (ValuePointer value)
{
    return std::visit ([] (auto* variable) { return Json::Value (*variable); }, value);
}
} // namespace

JsonReflector::JsonReflector (Json::Value& target, Context context)
    : Reflector (std::move (context)), targetValue (&target)
{
    // Shaping before any visit makes a container without members or elements come out as an empty
    // object or array instead of null.
    shapeTarget();
}

JsonReflector::~JsonReflector() = default;

void JsonReflector::shapeTarget()
{
    if (ctx.isReading())
        return;
    switch (ctx.shape)
    {
        case 2: targetValue->ensureArray(); break;
        case 1:
        case 3:
        case 4: targetValue->ensureObject(); break;
        default: break;
    }
}

// The reference handed out earlier for this level is the same object, so it now addresses the new
// node. The target must stay in place for as long as the child is used.
JsonReflector& JsonReflector::makeChild (Json::Value& childTarget, Context context, bool childAbsent, JsonReflector* childParent)
{
    if (child == nullptr)
    {
        child = std::make_unique<JsonReflector> (childTarget, std::move (context));
    }
    else
    {
        // The context goes in before shapeTarget, which takes mode and shape from it. The child's
        // own child is kept too, still aimed at its old node until the next makeChild on that
        // level.
        child->ctx = std::move (context);
        child->targetValue = &childTarget;
        child->scratch = Json::Value();
        child->pendingKey.clear();
        child->pendingValue = Json::Value();
        child->shapeTarget();
    }
    child->absent = childAbsent;
    child->parent = childParent;
    return *child;
}

void JsonReflector::reflectValue (ValuePointer value)
{
    if (ctx.isReading())
        readInto (*targetValue, value);
    else
        *targetValue = makeValue (value);
}

void JsonReflector::reflectNull()
{
    if (! ctx.isReading())
        *targetValue = Json::Value();
}

ValueKind JsonReflector::kind()
{
    // The scratch value is null, so without this test a missing member would look like an explicit
    // null.
    if (absent)
        return ValueKind::None;
    switch (targetValue->kind())
    {
        case Json::Kind::Null:    return ValueKind::Null;
        case Json::Kind::Bool:    return ValueKind::Bool;
        case Json::Kind::Integer:
        case Json::Kind::Double:  return ValueKind::Number;
        case Json::Kind::String:  return ValueKind::String;
        case Json::Kind::Array:   return ValueKind::Array;
        case Json::Kind::Object:  return ValueKind::Object;
    }
    return ValueKind::None;
}

bool JsonReflector::isInteger()
{
    return ! absent && targetValue->isInteger();
}

void JsonReflector::commit()
{
    // Without a parent there is nothing pending, which makes commit harmless on ordinary members
    // and on a second call.
    if (parent == nullptr)
        return;
    auto& object = parent->targetValue->ensureObject();
    auto& member = object.insert_or_assign (parent->pendingKey, std::move (parent->pendingValue)).first->second;
    parent->pendingValue = Json::Value();
    // The value has moved into the object, so the visitor must follow it; later writes through
    // this child would otherwise land in the parent's emptied pending slot.
    targetValue = &member;
    parent = nullptr;
}

Reflector& JsonReflector::reflectMember (std::string_view name, Context context)
{
    if (ctx.isReading())
    {
        if (auto* member = targetValue->find (name))
            return makeChild (*member, std::move (context), false, nullptr);
        scratch = Json::Value();
        return makeChild (scratch, std::move (context), true, nullptr);
    }

    auto& object = targetValue->ensureObject();
    if (context.deferred)
    {
        // There is one pending slot per visitor, so opening another deferred member discards one
        // that was not committed.
        pendingKey.assign (name);
        pendingValue = Json::Value();
        return makeChild (pendingValue, std::move (context), false, this);
    }

    // An existing member is reused with its old content, and members that are not visited stay in
    // the object.
    auto* member = Json::findMember (object, name);
    if (member == nullptr)
        member = &object.emplace (std::string (name), Json::Value()).first->second;
    return makeChild (*member, std::move (context), false, nullptr);
}

Reflector& JsonReflector::reflectElement (std::uint64_t index, Context context)
{
    if (ctx.isReading())
    {
        if (targetValue->isArray() && index < targetValue->asArray().size())
            return makeChild (targetValue->asArray()[static_cast<std::size_t> (index)], std::move (context), false, nullptr);
        scratch = Json::Value();
        return makeChild (scratch, std::move (context), true, nullptr);
    }

    auto& array = targetValue->ensureArray();
    // Writing index 3 into an empty array makes four elements, the first three default-made. The
    // element reference is taken after the resize because growing may move the elements.
    if (array.size() <= index)
        array.resize (static_cast<std::size_t> (index) + 1);
    return makeChild (array[static_cast<std::size_t> (index)], std::move (context), false, nullptr);
}

std::uint64_t JsonReflector::size()
{
    return ! absent && targetValue->isArray() ? targetValue->asArray().size() : 0;
}

void JsonReflector::resize (std::uint64_t count)
{
    if (ctx.isReading())
        return;
    // Elements below the count keep their old content until they are visited; those beyond it are
    // dropped.
    targetValue->ensureArray().resize (static_cast<std::size_t> (count));
}

std::vector<std::string> JsonReflector::keys()
{
    std::vector<std::string> names;
    if (! absent && targetValue->isObject())
    {
        names.reserve (targetValue->asObject().size());
        for (const auto& member : targetValue->asObject())
            names.push_back (member.first);
    }
    return names;
}

// Overrides the throwing default with a no-op, so a describer that announces a type name can go on
// with its fields.
void JsonReflector::reflectPolymorphic (std::string_view typeName)
{
    (void) typeName;
}
} // namespace Miro
