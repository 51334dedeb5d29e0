/*
 * Notifies listeners after a read; a write leaves them undisturbed.
 */
#include "runtime/prefs/PreferencesBase.h"

namespace core
{
void PreferencesBase::serialize (serializing::Reflector& reflector)
{
    if (reflector.isReading())
        broadcaster.notify();
}
} // namespace core
