// Keeps the module manager told whether a meter is on screen: the slots' meters measure only
// while a view of them is open.
#pragma once

#include <functional>

class MeterWatch
{
public:
    /** Called with true when the meter comes on screen and with false when it goes. */
    using Watcher = std::function<void (bool watching)>;

    MeterWatch() = default;
    /** Message thread. A meter that goes while it shows stops watching. */
    ~MeterWatch() { setShowing (false); }

    /** Message thread. A watch held through the previous watcher moves to this one. */
    void setWatcher (Watcher newWatcher)
    {
        const auto wasShowing = watching;
        setShowing (false);
        watcher = std::move (newWatcher);
        setShowing (wasShowing);
    }

    /** Message thread. Tells the watcher of a change only, so that its count stays balanced. */
    void setShowing (bool showing)
    {
        if (showing == watching)
            return;
        watching = showing;
        if (watcher != nullptr)
            watcher (showing);
    }

    bool isWatching() const { return watching; }

private:
    Watcher watcher;
    bool watching = false;

    MeterWatch (const MeterWatch&) = delete;
    MeterWatch& operator= (const MeterWatch&) = delete;
};
