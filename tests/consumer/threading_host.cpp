// SPDX-License-Identifier: MIT
// A host of the threading toolkit (<player/Threading.h>): a Boost thread and
// a wait on a Boost condition variable, which call Boost.Thread's library
// itself (pkg-config module tavrixplayer-threading). Exits 0 and prints one
// line on success.
#include <player/Threading.h>

#include <cstdio>

int main() {
    boost::mutex mutex;
    boost::condition_variable changed;
    bool done = false;  // guarded by mutex
    boost::thread worker([&] {
        boost::lock_guard<boost::mutex> lock(mutex);
        done = true;
        changed.notify_one();
    });
    {
        boost::unique_lock<boost::mutex> lock(mutex);
        while (!done) changed.wait(lock);
    }
    worker.join();
    std::printf("threading_host: the worker ran\n");
    return 0;
}
