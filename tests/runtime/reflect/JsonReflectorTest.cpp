/*
 * Exercises JsonReflector, the visitor that moves data between C++ variables and a Json::Value.
 * The Context sets the direction, with mode 1 for reading and mode 0 for writing. A root visitor
 * works directly on the Value it is given, reflectMember and reflectElement lead to child
 * visitors, and reflectValue or the free function reflect transfers the data at that place. Reads
 * leave the document as it was, while writes shape it on the way, except that a deferred member
 * joins its parent only on commit.
 */
#include "runtime/json/Json.h"
#include "runtime/reflect/JsonReflector.h"
#include "runtime/reflect/Reflect.h"
#include "tests/runtime/json/JsonPrinting.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace json_reflector_test
{

using namespace Miro;
using Json::Array;
using Json::Object;
using Json::Value;

namespace
{
Reflector::Context readContext (std::int32_t shape = 0)
{
    Reflector::Context context;
    context.mode = 1;
    context.shape = shape;
    return context;
}

// The shape decides what kind of container the target is turned into, with 0 for no change; the
// table in WritingShapesTheTarget lists the effect of each number.
Reflector::Context writeContext (std::int32_t shape = 0, bool deferred = false)
{
    Reflector::Context context;
    context.mode = 0;
    context.shape = shape;
    context.deferred = deferred;
    return context;
}

/** Reads the document's member "v" into a variable that starts at `initial`. */
template <typename T>
T readMember (const Value& document, T initial)
{
    // The visitor needs a Value it may modify even for a read, so it gets a copy of the const
    // document.
    Value copy = document;
    JsonReflector root (copy, readContext());
    // The parameter is both the starting value and the result. It comes back unchanged when "v" is
    // missing or does not fit, which is why most callers start from a value that differs from the
    // one in the document.
    reflect (Field (root, "v"), initial);
    return initial;
}
} // namespace

TEST (JsonReflector, ReadsOnlyFittingKindsAndKeepsTheVariableOtherwise)
{
    // Wraps a value as {"v": value}, the layout that readMember expects.
    const auto doc = [] (Value v) { return Value (Object { { "v", std::move (v) } }); };
    const auto int32Max = std::numeric_limits<std::int32_t>::max();
    const auto int64Max = std::numeric_limits<std::int64_t>::max();

    // 32-bit int: integers wrap to their low 32 bits, doubles truncate toward zero (saturating).
    EXPECT_EQ (readMember<std::int32_t> (doc (3.9), 7), 3);
    EXPECT_EQ (readMember<std::int32_t> (doc (-3.9), 7), -3);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
    EXPECT_EQ (readMember<std::int32_t> (doc (std::int64_t { 4294967297 }), 7), 1);
    EXPECT_EQ (readMember<std::int32_t> (doc (std::int64_t { -1 }), 7), -1);
    // Doubles beyond the range stop at the nearest limit instead of wrapping as integers do. NaN
    // has no nearest limit, so the variable keeps its 7.
    EXPECT_EQ (readMember<std::int32_t> (doc (1e20), 7), int32Max);
    EXPECT_EQ (readMember<std::int32_t> (doc (-1e20), 7), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ (readMember<std::int32_t> (doc (std::numeric_limits<double>::quiet_NaN()), 7), 7);
    // Kinds are not converted into each other at this level: the string "5" is not parsed as a
    // number, and true does not count as 1.
    EXPECT_EQ (readMember<std::int32_t> (doc ("5"), 7), 7);
    EXPECT_EQ (readMember<std::int32_t> (doc (true), 7), 7);

    // 64-bit int.
    EXPECT_EQ (readMember<std::int64_t> (doc (std::int64_t { 1 } << 40), 7), std::int64_t { 1 } << 40);
    EXPECT_EQ (readMember<std::int64_t> (doc (-2.5), 7), -2);
    EXPECT_EQ (readMember<std::int64_t> (doc (1e300), 7), int64Max);

    // double, bool, string.
    EXPECT_EQ (readMember<double> (doc (2), 7.5), 2.0);
    EXPECT_EQ (readMember<double> (doc (0.25), 7.5), 0.25);
    EXPECT_EQ (readMember<double> (doc ("2.5"), 7.5), 7.5);
    EXPECT_EQ (readMember<double> (doc (nullptr), 7.5), 7.5);
    EXPECT_EQ (readMember<bool> (doc (true), false), true);
    // The variable starts at false, so a result of true would mean that the number 1 had been
    // accepted as a bool.
    EXPECT_EQ (readMember<bool> (doc (1), false), false);
    EXPECT_EQ (readMember<std::string> (doc ("text"), "keep"), "text");
    EXPECT_EQ (readMember<std::string> (doc (5), "keep"), "keep");
    // The document holds the double 0.1, which is narrowed on reading and therefore equals 0.1f
    // and not 0.1.
    EXPECT_EQ (readMember<float> (doc (0.1), 7.0f), 0.1f);

    // A missing member, or a document that is no object, leaves the variable.
    EXPECT_EQ (readMember<double> (Object {}, 7.5), 7.5);
    EXPECT_EQ (readMember<double> (Array { 1.0 }, 7.5), 7.5);
}

TEST (JsonReflector, AbsentChildrenAnswerNoneAndReadingNeverChangesTheDocument)
{
    Value document = Object { { "list", Array { 1, 2 } }, { "n", 3 } };
    const Value before = document;
    JsonReflector root (document, readContext());

    // A missing member still yields a usable visitor that reports kind None, size 0 and no keys,
    // and its own children are absent in the same way. Callers can therefore descend without
    // checking each step.
    auto& missing = root.reflectMember ("missing", readContext());
    EXPECT_EQ (missing.kind(), ValueKind::None);
    EXPECT_EQ (missing.size(), 0u);
    EXPECT_TRUE (missing.keys().empty());
    EXPECT_FALSE (missing.isInteger());
    auto& deeper = missing.reflectMember ("x", readContext());
    EXPECT_EQ (deeper.kind(), ValueKind::None);
    // These two calls would alter a document that is being written. In a read they must do
    // nothing, on an absent child as well as on the real list further down, and the final
    // comparison with the saved copy would reveal a change.
    missing.reflectNull();
    missing.resize (3);

    auto& list = root.reflectMember ("list", readContext());
    EXPECT_EQ (list.kind(), ValueKind::Array);
    EXPECT_EQ (list.size(), 2u);
    EXPECT_EQ (list.reflectElement (1, readContext()).kind(), ValueKind::Number);
    // Kind Number alone does not say that the element is an integer, so isInteger answers that
    // separately.
    EXPECT_TRUE (list.reflectElement (1, readContext()).isInteger());
    // Index 2 is one past the end of the two elements. Reading there answers None, while writing
    // past the end grows the array.
    EXPECT_EQ (list.reflectElement (2, readContext()).kind(), ValueKind::None);
    list.reflectNull();
    list.resize (0);

    EXPECT_EQ (root.kind(), ValueKind::Object);
    EXPECT_EQ (root.keys(), (std::vector<std::string> { "list", "n" }));
    EXPECT_EQ (document, before);
}

TEST (JsonReflector, WritingShapesTheTarget)
{
    // Shapes 1, 3 and 4 ask for an object and shape 2 for an array. A target of another kind is
    // replaced by an empty container, but one that already fits keeps its contents, as the row
    // with "keep" shows.
    const struct
    {
        std::int32_t shape;
        Value before;
        Value after;
    } cases[] = {
        { 0, 5, 5 },
        { 1, 5, Object {} },
        { 2, 5, Array {} },
        { 3, "x", Object {} },
        { 4, Array { 1 }, Object {} },
        { 1, Object { { "keep", 1 } }, Object { { "keep", 1 } } },
        { 2, Array { 1 }, Array { 1 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shape);
        Value target = c.before;
        // Constructing the visitor is enough to shape the target; no member or element has to be
        // visited.
        JsonReflector visitor (target, writeContext (c.shape));
        EXPECT_EQ (target, c.after);
    }
}

TEST (JsonReflector, WritesMembersElementsAndSizes)
{
    // Starting from a number shows that the first member written replaces a value that is no
    // object.
    Value document = 5;
    {
        JsonReflector root (document, writeContext());
        // A member makes the target an object; an element makes the child an array that grows.
        auto& list = root.reflectMember ("list", writeContext());
        std::string text = "third";
        // Writing index 3 of an empty array makes it four elements long, and the skipped places 0
        // to 2 are filled with null.
        list.reflectElement (3, writeContext()).reflectValue (&text);
        bool flag = true;
        root.reflectMember ("flag", writeContext()).reflectValue (&flag);
        std::int32_t small = -4;
        root.reflectMember ("small", writeContext()).reflectValue (&small);
        double real = 0.5;
        root.reflectMember ("real", writeContext()).reflectValue (&real);
        auto& sized = root.reflectMember ("sized", writeContext());
        // Growing to 3 adds nulls and shrinking to 1 drops the surplus, so a single null remains.
        sized.resize (3);
        sized.resize (1);
        root.reflectMember ("nulled", writeContext()).reflectNull();
        // Without further detail, an enum is written as the string "enum", and an unknown value as
        // the integer 0.
        root.reflectMember ("enum", writeContext()).reflectEnum();
        root.reflectMember ("unknown", writeContext()).reflectUnknown();
    }
    EXPECT_EQ (document, (Object { { "list", Array { nullptr, nullptr, nullptr, "third" } },
                                   { "flag", true },
                                   { "small", -4 },
                                   { "real", 0.5 },
                                   { "sized", Array { nullptr } },
                                   { "nulled", nullptr },
                                   { "enum", "enum" },
                                   { "unknown", std::int64_t { 0 } } }));
}

TEST (JsonReflector, DeferredMembersJoinOnlyWhenCommitted)
{
    Value document = Object { { "a", "old" }, { "b", "old" } };
    {
        JsonReflector root (document, writeContext());

        // Never committed: nothing is added, nothing replaced.
        std::string dropped = "dropped";
        // Member "a" exists and "c" does not, so the pair covers both a replacement and an
        // addition that must not happen.
        root.reflectMember ("a", writeContext (0, true)).reflectValue (&dropped);
        root.reflectMember ("c", writeContext (0, true)).reflectValue (&dropped);

        // Committed: replaces the member of that name, and later writes reach the member.
        auto& b = root.reflectMember ("b", writeContext (1, true));
        std::int32_t one = 1;
        b.reflectMember ("x", writeContext()).reflectValue (&one);
        // Until this call the object with x is built apart from the document, where "b" is still
        // the string "old". The commit puts the whole object in its place, so y can be added
        // afterwards without another commit.
        b.commit();
        std::int32_t two = 2;
        b.reflectMember ("y", writeContext()).reflectValue (&two);
        b.commit(); // a second commit changes nothing
    }
    EXPECT_EQ (document, (Object { { "a", "old" }, { "b", Object { { "x", 1 }, { "y", 2 } } } }));
}

TEST (JsonReflector, PolymorphicAndTaggedDescriptions)
{
    /** The base class's defaults, seen through a visitor that implements only what it must. */
    class MinimalReflector final : public Reflector
    {
    public:
        MinimalReflector() : Reflector (Context {}) {}
        void reflectValue (ValuePointer) override {}
        void reflectNull() override {}
        ValueKind kind() override { return ValueKind::None; }
        // Returning the visitor itself satisfies the reference return type without a child object
        // that someone would have to own.
        Reflector& reflectMember (std::string_view, Context) override { return *this; }
        Reflector& reflectElement (std::uint64_t, Context) override { return *this; }
    } minimal;

    try
    {
        // The call has to throw. ADD_FAILURE catches the case where it returns, and the name
        // passed in must appear in the message.
        minimal.reflectPolymorphic ("Shape");
        ADD_FAILURE();
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ (e.what(), "Reflector does not support polymorphic dispatch (Shape).");
    }
    EXPECT_TRUE (minimal.reflectType());
    EXPECT_FALSE (minimal.isInteger());
    EXPECT_EQ (minimal.size(), 0u);
    EXPECT_TRUE (minimal.keys().empty());

    Value target;
    JsonReflector json (target, writeContext());
    // JsonReflector accepts a polymorphic description where the base class throws, but it still
    // refuses an internally tagged union.
    EXPECT_NO_THROW (json.reflectPolymorphic ("Shape"));
    try
    {
        json.reflectTagged();
        ADD_FAILURE();
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ (e.what(), "Reflector does not support internally tagged unions (reflectTagged).");
    }
}

TEST (JsonReflector, ReflectRebuildsADynamicValue)
{
    // Reading: integers stay integers and doubles doubles.
    Value document = Object { { "list", Array { 1, 2.5, "s", nullptr } } };
    JsonReflector reader (document, readContext());
    // Starting from a string shows that the old content is replaced as a whole, including its
    // kind.
    Value rebuilt = "previous";
    reflect (reader, rebuilt);
    EXPECT_EQ (rebuilt, document);
    EXPECT_TRUE (rebuilt.at ("list")[0].isInteger());
    EXPECT_TRUE (rebuilt.at ("list")[1].isDouble());

    // An absent visitor leaves the value as it was.
    Value kept = 3;
    reflect (reader.reflectMember ("missing", readContext()), kept);
    EXPECT_EQ (kept, Value (3));

    // Writing describes every kind, empty containers included.
    const Value rich = Object { { "a", Array { true, std::int64_t { 1 } << 50, -0.5, "t", nullptr, Array {}, Object {} } },
                                { "b", Object { { "c", Object { { "d", 1 } } } } } };
    Value written;
    {
        JsonReflector writer (written, writeContext (1));
        // The same reflect function also reads into its argument, so it needs a variable it may
        // modify and cannot take the const original.
        auto copy = rich;
        reflect (writer, copy);
    }
    EXPECT_EQ (written, rich);

    // A schema visit describes types: nothing happens.
    Value untouched = 9;
    auto schema = writeContext();
    // The context is otherwise one for writing, so this flag alone keeps the object below from
    // replacing the 9.
    schema.schema = true;
    JsonReflector schemaVisitor (untouched, schema);
    Value described = Object { { "a", 1 } };
    reflect (schemaVisitor, described);
    EXPECT_EQ (untouched, Value (9));
}

TEST (JsonReflector, ToJsonValueWritesAFloatPairAsTwoDoubles)
{
    // Both numbers are exact in binary, so widening them from float to double does not change them
    // and the comparison can be exact.
    const auto value = toJsonValue (std::pair<float, float> { 0.5f, -2.0f });
    EXPECT_EQ (value, (Array { 0.5, -2.0 }));
    EXPECT_TRUE (value[0].isDouble());

    // The pair starts with values that are not in the document, so a half that was not read would
    // show up as 9.
    std::pair<float, float> back { 9.0f, 9.0f };
    Value copy = value;
    JsonReflector reader (copy, readContext());
    reflectFloatPair (reader, back);
    EXPECT_EQ (back, (std::pair<float, float> { 0.5f, -2.0f }));
}

} // namespace json_reflector_test
