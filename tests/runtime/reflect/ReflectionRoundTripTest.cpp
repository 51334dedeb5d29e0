// Nested records written through the visitors, taken through JSON text and read back.

#include "runtime/json/Json.h"
#include "runtime/reflect/JsonReflector.h"
#include "runtime/reflect/Reflect.h"
#include "runtime/reflect/SerializingReflector.h"
#include "tests/runtime/json/JsonPrinting.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflection_round_trip_test
{

using Miro::Json::Value;

namespace
{
// ---- a session-like record described to serializing::Reflector

struct Band
{
    std::string type = "bell";
    double frequency = 1000.0;
    float gain = 0.0f;
    std::int32_t order = 2;
    bool enabled = true;

    bool operator== (const Band&) const = default;

    void serialize (serializing::Reflector& r)
    {
        r.reflect ("type", type);
        r.reflect ("frequency", frequency);
        r.reflect ("gain", gain);
        r.reflect ("order", order);
        r.reflect ("enabled", enabled);
    }
};

struct Session
{
    juce::String title = "untitled";
    std::vector<Band> bands;
    Band output;
    std::int32_t undoPosition = 0; // only in the host session (mode 1)

    bool operator== (const Session&) const = default;

    // One function serves both directions. The plain fields go through r.reflect, which picks the
    // direction itself, while each band and the output get a child Reflector placed on their own
    // part of the document. The children must be given the parent's direction and mode, or the
    // nested records would be handled differently from the outer one.
    void serialize (serializing::Reflector& r)
    {
        r.reflect ("title", title);
        if (r.mode() == 1)
            r.reflect ("undo_position", undoPosition);

        auto& document = r.target();
        if (r.isWriting())
        {
            auto& object = document.ensureObject();
            auto& list = object["bands"].ensureArray();
            // Writing into a document that already has bands replaces them; without the clear, the
            // new ones would be appended after the old.
            list.clear();
            for (auto& band : bands)
            {
                // The child writes into the element just appended and is finished before the next
                // emplace_back, so no reference to an element is held while the list grows.
                serializing::Reflector child (list.emplace_back(), r.direction(), r.mode());
                band.serialize (child);
            }
            serializing::Reflector child (object["output"], r.direction(), r.mode());
            output.serialize (child);
            return;
        }

        // If "bands" is missing or is not an array, the vector stays as it was.
        if (auto* list = document.find ("bands"); list != nullptr && list->isArray())
        {
            // Starting from default bands means a field that an element leaves out gets its
            // default, not the value of whichever band stood at that index before.
            bands.assign (list->asArray().size(), Band {});
            for (std::size_t i = 0; i < bands.size(); ++i)
            {
                serializing::Reflector child ((*list)[i], r.direction(), r.mode());
                bands[i].serialize (child);
            }
        }
        // The kind of the member is not checked here: over anything but an object, the child's
        // reads leave the fields of output alone.
        if (auto* member = document.find ("output"))
        {
            serializing::Reflector child (*member, r.direction(), r.mode());
            output.serialize (child);
        }
    }
};

Session sampleSession()
{
    Session s;
    s.title = juce::String (juce::CharPointer_UTF8 ("Master \xe2\x80\x94 take 3"));
    // 0.1f and -1.5f go out as doubles and must narrow to the same float on the way back; 0.1f has
    // no exact binary form, so it would show digits lost in the text.
    s.bands = { { "low shelf", 80.0, -1.5f, 1, true }, { "bell", 2500.0, 0.75f, 2, false }, { "high cut", 18000.5, 0.1f, 4, true } };
    s.output = { "gain", 0.0, -0.3f, 0, true };
    s.undoPosition = 12;
    return s;
}

// Takes the session by non-const reference because serialize also has to be able to read into it;
// writing leaves it unchanged.
Value writeSession (Session& s, std::int32_t mode)
{
    Value document;
    serializing::Reflector writer (document, serializing::Reflector::write, mode);
    s.serialize (writer);
    return document;
}

// Starts from a default Session, so whatever the text does not supply shows up as a default in the
// result.
Session readSession (const std::string& text, std::int32_t mode)
{
    Value document = Miro::Json::parse (text);
    Session s;
    serializing::Reflector reader (document, serializing::Reflector::read, mode);
    s.serialize (reader);
    return s;
}

// ---- a record described to Miro::Reflector

struct Marker
{
    std::string label;
    double time = 0.0;
    std::int64_t sample = 0;
    std::pair<float, float> range { 0.0f, 0.0f };
    std::vector<double> levels;
    Value extra;

    bool operator== (const Marker&) const = default;
};

// Describes the record once for writing and reading. It has to stay in Marker's namespace: the
// Miro overload that handles Track's vector of markers can find it there by argument-dependent
// lookup.
void reflect (Miro::Reflector& r, Marker& m)
{
    using Miro::Field;
    using Miro::reflect;
    reflect (Field (r, "label"), m.label);
    reflect (Field (r, "time"), m.time);
    reflect (Field (r, "sample"), m.sample);
    reflect (Field (r, "range"), m.range);
    reflect (Field (r, "levels"), m.levels);
    reflect (Field (r, "extra"), m.extra);
}

struct Track
{
    std::string name;
    std::int32_t bars = 0;
    std::vector<Marker> markers;

    bool operator== (const Track&) const = default;
};

void reflect (Miro::Reflector& r, Track& t)
{
    using Miro::Field;
    using Miro::reflect;
    reflect (Field (r, "name"), t.name);
    reflect (Field (r, "bars"), t.bars);
    reflect (Field (r, "markers"), t.markers);
}
} // namespace

TEST (ReflectionRoundTrip, SessionRecordInBothModes)
{
    for (const std::int32_t mode : { 0, 1 })
    {
        SCOPED_TRACE (mode);
        auto original = sampleSession();
        // The second argument of toString differs per mode, 4 and 0, so reading back is tried on
        // two layouts of the text.
        const auto text = Miro::Json::toString (writeSession (original, mode), mode == 0 ? 4 : 0);
        const auto back = readSession (text, mode);

        auto expected = original;
        if (mode == 0)
            expected.undoPosition = Session {}.undoPosition; // not part of a preset
        EXPECT_EQ (back, expected) << text;
    }

    // A session document read as a preset ignores the session-only member.
    auto original = sampleSession();
    const auto sessionText = Miro::Json::toString (writeSession (original, 1));
    EXPECT_NE (sessionText.find ("\"undo_position\":12"), std::string::npos);
    EXPECT_EQ (readSession (sessionText, 0).undoPosition, 0);
}

TEST (ReflectionRoundTrip, SessionFieldsMissingFromTheDocumentKeepTheirValues)
{
    // The string "1.5" becomes the gain, 3.7 is cut to order 3 and "0" becomes false. The number 7
    // is no object, so output keeps all its defaults, as does the absent title.
    const auto back = readSession (R"({"bands":[{"gain":"1.5"},{"order":3.7,"enabled":"0"}],"output":7})", 1);
    ASSERT_EQ (back.bands.size(), 2u);
    EXPECT_EQ (back.bands[0], (Band { "bell", 1000.0, 1.5f, 2, true }));
    EXPECT_EQ (back.bands[1], (Band { "bell", 1000.0, 0.0f, 3, false }));
    EXPECT_EQ (back.output, Band {});
    EXPECT_EQ (back.title, juce::String ("untitled"));
}

TEST (ReflectionRoundTrip, FieldVisitorRecordInBothDirections)
{
    Track original { "reference",
                     32,
                     { { "intro", 0.0, 0, { -0.5f, 0.5f }, { -60.0, -12.25 }, Value() },
                       { "drop", 61.317, 2704079, { -1.0f, 0.9f }, {}, Value (Miro::Json::Object { { "tag", "loud" }, { "n", 1 } }) } } };

    // Write (mode 0) into a document whose root is an object, through text, then read (mode 1).
    Value written;
    {
        Miro::Reflector::Context context;
        context.mode = 0;
        context.shape = 1;
        Miro::JsonReflector writer (written, context);
        // The writer fills the document that it is constructed over.
        auto copy = original;
        // The visitor takes a mutable reference, so the constant original is copied first.
        reflect (writer, copy);
    }
    auto document = Miro::Json::parse (Miro::Json::toString (written, 2));
    // The second marker's 0.9f is fractional and must still be a double after the text, while the
    // first marker's sample, a 64-bit 0, must come back as an integer and not as 0.0.
    EXPECT_TRUE (document.at ("markers")[1].at ("range")[1].isDouble());
    EXPECT_TRUE (document.at ("markers")[0].at ("sample").isInteger());

    Track back;
    {
        Miro::Reflector::Context context;
        context.mode = 1;
        Miro::JsonReflector reader (document, context);
        reflect (reader, back);
    }
    EXPECT_EQ (back, original);
}

} // namespace reflection_round_trip_test
