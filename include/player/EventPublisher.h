// SPDX-License-Identifier: MIT
#pragma once
// Registry through which a host subscribes observers. Observers are held as
// plain pointers: the host keeps each alive while it is subscribed and until
// every delivery that may hold it has ended.
namespace Tavrix {
namespace Core {

// The registry of observers of type T. Subscribe and Unsubscribe may be called
// from any host thread and from inside a callback; they take the registry's
// list lock (after every engine lock) and raise nothing.
template <class T>
class EventPublisher {
public:
    // A null observer is ignored; an observer already subscribed stays where it is.
    virtual void Subscribe(T* observer) = 0;
    // A null or unknown observer changes nothing.
    virtual void Unsubscribe(T* observer) = 0;
    virtual ~EventPublisher() {}
};

}  // namespace Core
}  // namespace Tavrix
