#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Miro
{
/** What a visitor's current target is; None when the member or element does not exist. */
enum class ValueKind : std::int32_t
{
    None = 0,
    Null = 1,
    Bool = 2,
    Number = 3,
    String = 4,
    Array = 5,
    Object = 6
};

/** The caller's variable for Reflector::reflectValue. The alternative's index is the tag:
    0 bool, 1 32-bit int, 2 double, 3 byte string, 4 64-bit int. */
using ValuePointer = std::variant<bool*, std::int32_t*, double*, std::string*, std::int64_t*>;

/** The general field visitor. A type describes its fields once to a Reflector; the visitor
    decides whether that description writes the fields or reads them back. Visitors form a tree,
    one child per level at a time: reflectMember and reflectElement return a child that stays
    valid until the next such call on the same visitor, so a describer finishes one member
    (with everything below it) before it opens the next.

    A visitor tree is used by one thread at a time and takes no locks. */
class Reflector
{
public:
    /** Passed by value to every call that makes a child; the child keeps it. */
    struct Context
    {
        /** 0 writes into the visited value; any other value (1 in use) reads from it. */
        std::int32_t mode = 0;
        /** What the child's value must be when writing: 0 anything, 1 object, 2 array;
            3 and 4 are treated as object. */
        std::int32_t shape = 0;
        /** Carried unchanged into copies; nothing here reads it. */
        bool first = false;
        /** Writing a member: it joins its object only when the child is committed. */
        bool deferred = false;
        /** The visit describes types, not values. */
        bool schema = false;
        /** Carried unchanged into copies. */
        std::string name;

        [[nodiscard]] bool isReading() const noexcept { return mode != 0; }

        /** A copy for a child: same mode and name, the given shape, all flags clear. */
        [[nodiscard]] Context child (std::int32_t childShape) const
        {
            Context c;
            c.mode = mode;
            c.shape = childShape;
            c.name = name;
            return c;
        }
    };

    explicit Reflector (Context context) : ctx (std::move (context)) {}
    virtual ~Reflector() = default;

    Reflector (const Reflector&) = delete;
    Reflector& operator= (const Reflector&) = delete;

    [[nodiscard]] const Context& context() const noexcept { return ctx; }
    [[nodiscard]] bool isReading() const noexcept { return ctx.isReading(); }

    /** Reads or writes the pointed variable. */
    virtual void reflectValue (ValuePointer value) = 0;
    /** Writing: the target becomes null. */
    virtual void reflectNull() = 0;
    /** The kind of the target; None when it does not exist. */
    [[nodiscard]] virtual ValueKind kind() = 0;
    /** True when the target exists and is an integer (not a double). */
    [[nodiscard]] virtual bool isInteger() { return false; }
    /** Completes a deferred member. */
    virtual void commit() {}
    virtual bool reflectType() { return true; }
    /** Reflects the fixed text "enum". */
    virtual void reflectEnum();
    /** Reflects the 64-bit integer 0. */
    virtual void reflectUnknown();
    /** The child visitor for the named member. */
    [[nodiscard]] virtual Reflector& reflectMember (std::string_view name, Context context) = 0;
    /** The child visitor for the element at the index. */
    [[nodiscard]] virtual Reflector& reflectElement (std::uint64_t index, Context context) = 0;
    /** The element count of an array target, else 0. */
    [[nodiscard]] virtual std::uint64_t size() { return 0; }
    /** Writing: the target becomes an array of exactly `count` elements. */
    virtual void resize (std::uint64_t count) { (void) count; }
    /** The member names of an object target in key order, else none. */
    [[nodiscard]] virtual std::vector<std::string> keys() { return {}; }
    virtual void reflectArrayBounds (std::uint64_t minimum, std::uint64_t maximum)
    {
        (void) minimum;
        (void) maximum;
    }
    /** Raises std::logic_error unless a visitor supports polymorphic objects. */
    virtual void reflectPolymorphic (std::string_view typeName);
    /** Raises std::logic_error: internally tagged unions are not supported. */
    virtual void reflectTagged();

protected:
    Context ctx;
};

/** One named member of a visitor, for the field-wise reflect operations (Reflect.h). */
struct Field
{
    Reflector* visitor;
    const char* name;
    std::size_t length;

    Field (Reflector& v, std::string_view memberName) noexcept
        : visitor (&v), name (memberName.data()), length (memberName.size())
    {
    }

    [[nodiscard]] std::string_view nameView() const noexcept { return { name, length }; }
};
} // namespace Miro
