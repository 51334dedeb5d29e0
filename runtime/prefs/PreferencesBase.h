#pragma once

#include "runtime/events/Broadcaster.h"
#include "runtime/reflect/SerializingReflector.h"

namespace core
{
/** A set of settings that belong to the user rather than to one project. Derived classes
    describe their members in `serialize`; the same object is written to the preferences file
    (mode 0) and, as a session's own copy, into the session state (mode 1).

    Used on the message thread and on the thread that constructs processors; the owner of the
    object (the global preferences, a session's GUI record) says which lock guards it. */
class PreferencesBase
{
public:
    PreferencesBase() = default;
    virtual ~PreferencesBase() = default;

    PreferencesBase (const PreferencesBase&) = delete;
    PreferencesBase& operator= (const PreferencesBase&) = delete;

    /** Writes or reads the members. The base has none; after a read it notifies `broadcaster`,
        so derived classes call it last. */
    virtual void serialize (serializing::Reflector& reflector);

    /** Tells listeners that the settings were read or changed. */
    events::Broadcaster broadcaster;
};
} // namespace core
