#include "plugin/update/InfoHolder.h"

#include "runtime/core/SingletonHolder.h"

namespace product
{
namespace
{
core::SingletonHolder<InfoHolder>& holder()
{
    static core::SingletonHolder<InfoHolder> instance;
    return instance;
}
} // namespace

InfoHolder* InfoHolder::getInstance() { return holder().get(); }

InfoHolder::InfoHolder() { checkForUpdates(); }

InfoHolder::~InfoHolder() { holder().clear (this); }

void InfoHolder::checkForUpdates()
{
    // No request leaves the machine in this build.
}

void InfoHolder::downloadUpdate()
{
    // Nothing to download without an answer.
}
} // namespace product
