// SPDX-License-Identifier: MIT
#pragma once
// A video renderer that shows I420 frames in a resizable SDL2 window through
// a streaming texture, keeping the picture's aspect ratio (black bars) and
// redrawing when the window is exposed or resized.
//
// SDL wants its window handled on the thread that created it: that thread
// (the host's main thread) calls Create, Pump, SaveShot and Close. The
// engine's Render and SetImageSize only hand the frame over and wake the
// window thread with an SDL event. m_mutex guards m_pPending, m_bNewFrame
// and the image size; the SDL objects belong to the window thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "player/PlayerInterfaces.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace Tavrix {
namespace Sdl {

// What a key in the window asks for ('[' RateDown, ']' RateUp, '\\' RateReset:
// the host changes the playback rate by a step within the engine's range, or back to 1).
enum class Key { Quit, Pause, SeekBack, SeekForward, StepBack, StepForward, First, Last, RateDown, RateUp, RateReset };

// A picture read back from the window.
struct Shot {
    // The size read back.
    unsigned width = 0, height = 0;
    double nonBlack = 0;        // share of pixels that are not black
    double lumaDifference = -1; // mean |luma| difference from the frame shown, when drawn at its own size
};

// Shows the engine's frames in an SDL2 window; see the file description for
// its threads and lock. Nothing raises: failures are false or null results.
class TAVRIX_PLAYER_SDL_API SdlVideoWindow final : public Player::IVideoRenderer {
public:
    // Opens a window of the given size; null with *error set when there is no display.
    static boost::intrusive_ptr<SdlVideoWindow> Create(const std::string& title, unsigned width, unsigned height,
                                                       std::string* error);

    // Any thread.
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int width, unsigned int height) override;
    // The number of Render calls shown by Pump so far.
    std::uint64_t FramesShown() const;

    // Window thread: waits up to timeout for events, handles them, shows the
    // newest frame, and returns the keys pressed meanwhile (closing the
    // window counts as Quit).
    std::vector<Key> Pump(std::chrono::milliseconds timeout);
    // Window thread: draws the current frame and reads the window back into
    // a BMP file; false with *error on failure.
    bool SaveShot(const std::string& path, Shot* shot, std::string* error);
    // Window thread: destroys the window; frames handed over later are not shown.
    void Close();
    TAVRIX_IMPLEMENT_REFCOUNT(SdlVideoWindow)

private:
    SdlVideoWindow() = default;
    ~SdlVideoWindow() override;
    void Draw();
    bool Upload(const Proc::IDataVideo& frame);

    RefCountImpl m_refCount;
    mutable std::mutex m_mutex;
    boost::intrusive_ptr<Proc::IDataVideo> m_pPending;
    bool m_bNewFrame = false;
    std::uint64_t m_nRendered = 0, m_nShown = 0;

    // Window thread only.
    SDL_Window* m_window = nullptr;
    SDL_Renderer* m_renderer = nullptr;
    SDL_Texture* m_texture = nullptr;
    unsigned m_texWidth = 0, m_texHeight = 0;
    boost::intrusive_ptr<Proc::IDataVideo> m_pShown;
    std::uint32_t m_wakeEvent = 0;
};

}  // namespace Sdl
}  // namespace Tavrix
