#pragma once

#include "runtime/json/JsonValue.h"
#include "runtime/reflect/Reflector.h"

#include <memory>

namespace Miro
{
/** The field visitor over a Json::Value.

    Writing (mode 0) builds the document: members and elements are created as they are visited,
    and every reflectValue replaces its target. Reading (any other mode) never changes the
    document: a missing member or element gives an absent child (kind None) whose reads leave
    the caller's variables as they were, and a target of another kind leaves them as well.
    Integer variables take integers (a 32-bit one keeps the low 32 bits) and doubles truncated
    toward zero; a double beyond the variable's range saturates, NaN leaves the variable.

    The visited value is owned by the caller (or, for a deferred member, by the parent visitor)
    and must outlive the visitor. One thread at a time. */
class JsonReflector final : public Reflector
{
public:
    /** Writing shapes the target at once: shape 2 makes it an empty array unless it is one,
        shapes 1, 3 and 4 an empty object unless it is one; shape 0 leaves it. */
    JsonReflector (Json::Value& target, Context context);
    ~JsonReflector() override;

    void reflectValue (ValuePointer value) override;
    void reflectNull() override;
    [[nodiscard]] ValueKind kind() override;
    [[nodiscard]] bool isInteger() override;
    void commit() override;
    [[nodiscard]] Reflector& reflectMember (std::string_view name, Context context) override;
    [[nodiscard]] Reflector& reflectElement (std::uint64_t index, Context context) override;
    [[nodiscard]] std::uint64_t size() override;
    void resize (std::uint64_t count) override;
    [[nodiscard]] std::vector<std::string> keys() override;
    /** Polymorphic objects are written and read without a type tag. */
    void reflectPolymorphic (std::string_view typeName) override;

    /** The value this visitor reads or writes (the scratch null value when absent). */
    [[nodiscard]] Json::Value& target() const noexcept { return *targetValue; }
    [[nodiscard]] bool isAbsent() const noexcept { return absent; }

private:
    void shapeTarget();
    /** The child for the next member or element. The previous child's object is reused (its
        own state is reset), so a walk allocates one visitor per level, not one per field. */
    JsonReflector& makeChild (Json::Value& childTarget, Context context, bool childAbsent, JsonReflector* childParent);

    Json::Value* targetValue;
    bool absent = false;
    Json::Value scratch;
    std::string pendingKey;
    Json::Value pendingValue;
    JsonReflector* parent = nullptr;
    std::unique_ptr<JsonReflector> child;
};
} // namespace Miro
