#pragma once

#include "runtime/http/Address.h"
#include "runtime/json/JsonValue.h"
#include "runtime/reflect/SerializingReflector.h"
#include "runtime/threads/AsyncTask.h"
#include "runtime/threads/ThreadPool.h"

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace http
{
/** Small JSON web requests run off the message thread, their answers read into typed records
    and delivered on the message thread. Requests run one at a time, in the order submitted, on
    a one-worker pool of the task's own; a local file URL is read from the disk instead.

    Owned and used on the message thread. Destroying the task drops the requests not yet
    started, waits for the one in flight and never runs its callbacks. */
class RequestTask
{
public:
    RequestTask();
    ~RequestTask();

    RequestTask (const RequestTask&) = delete;
    RequestTask& operator= (const RequestTask&) = delete;

    /** The answer parsed as JSON, or nothing: an unreadable local file, a failed transfer, an
        answer whose status is not 2xx, an answer (or local file) longer than the address's
        `maxAnswerBytes`, a transfer not finished within its `transferTimeoutMs`, or a body that
        is not JSON. Blocks the calling thread (any thread) for the request, at most about the
        transfer time-out; never throws. */
    [[nodiscard]] static std::optional<Miro::Json::Value> fetch (const Address& address) noexcept;

    /** Queues the request and returns at once. Later exactly one callback runs on the message
        thread: onResult with the record filled from the answer through its `serialize`
        operation (fields the answer lacks keep their defaults), or, when there is no answer or
        the record cannot be filled, onError if it is set. */
    template <typename T>
    void requestTyped (const Address& address, std::function<void (const T&)> onResult,
                       std::function<void()> onError = {})
    {
        requestPool.submit ([this, address, onResult = std::move (onResult), onError = std::move (onError)]
        {
            std::optional<T> record;
            if (auto answer = fetch (address))
            {
                try
                {
                    T filled {};
                    serializing::Reflector reflector (*answer, serializing::Reflector::read, 0);
                    filled.serialize (reflector);
                    record = std::move (filled);
                }
                catch (const std::exception&)
                {
                    record.reset();
                }
            }

            if (record.has_value())
            {
                if (onResult)
                    completions.post ([onResult, result = std::move (*record)] { onResult (result); });
            }
            else if (onError)
                completions.post (onError);
        });
    }

private:
    core::threads::AsyncTask completions;
    soda::ThreadPool requestPool { 1u };
};
} // namespace http
