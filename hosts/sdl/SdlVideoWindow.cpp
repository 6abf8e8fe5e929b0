// SPDX-License-Identifier: MIT
#include "sdl/SdlVideoWindow.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

namespace Tavrix {
namespace Sdl {

// Shows I420 frames in an SDL window, turns its key presses into player commands and can save what
// it shows. Render only stores the newest frame under m_mutex and wakes the event loop; Pump takes
// that frame, uploads it to the texture and draws it. Window, renderer and texture are used
// without the lock, so Pump, SaveShot and Close belong on the thread that called Create.
boost::intrusive_ptr<SdlVideoWindow> SdlVideoWindow::Create(const std::string& title, unsigned width,
                                                            unsigned height, std::string* error) {
    // Without vsync a present does not hold up Pump until the next display refresh.
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        *error = std::string("no display: ") + SDL_GetError();
        return nullptr;
    }
    boost::intrusive_ptr<SdlVideoWindow> w(new SdlVideoWindow());
    w->m_wakeEvent = SDL_RegisterEvents(1);
    w->m_window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(std::max(width, 16u)),
                                   int(std::max(height, 16u)), SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    if (w->m_window) w->m_renderer = SDL_CreateRenderer(w->m_window, -1, 0);
    // SDL_RegisterEvents returns the all-ones value when no event number is left. On this path the
    // destructor frees whatever was already made.
    if (!w->m_window || !w->m_renderer || w->m_wakeEvent == std::uint32_t(-1)) {
        *error = std::string("cannot open a window: ") + SDL_GetError();
        return nullptr;
    }
    w->Draw();
    return w;
}

SdlVideoWindow::~SdlVideoWindow() { Close(); }

// The texture belongs to the renderer and the renderer to the window, so they go in that order.
// Cleared pointers make a second call harmless and tell Pump and SaveShot that there is nothing to
// draw on.
void SdlVideoWindow::Close() {
    if (m_texture) SDL_DestroyTexture(m_texture);
    if (m_renderer) SDL_DestroyRenderer(m_renderer);
    if (m_window) SDL_DestroyWindow(m_window);
    m_texture = nullptr;
    m_renderer = nullptr;
    m_window = nullptr;
}

void SdlVideoWindow::Render(boost::intrusive_ptr<Proc::IDataVideo> image) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A frame that Pump has not taken yet is replaced, so a slow window skips frames instead
        // of queueing them. A null image is accepted and leads to a black window.
        m_pPending = std::move(image);
        m_bNewFrame = true;
        ++m_nRendered;
    }
    SDL_Event e{};
    e.type = m_wakeEvent;
    // The event carries no data; it only ends the wait in Pump, which finds the frame in
    // m_pPending.
    SDL_PushEvent(&e);
}

void SdlVideoWindow::SetImageSize(unsigned int, unsigned int) {
    // The texture follows the size of each frame shown.
}

// Gives the number of Render calls up to the last frame Pump took, replaced frames included: three
// calls between two pumps raise it by 3.
std::uint64_t SdlVideoWindow::FramesShown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nShown;
}

// Waits up to the timeout for a first event, then drains the queue without waiting, and draws at
// most once however many events came. Keys are returned in the order they were pressed.
std::vector<Key> SdlVideoWindow::Pump(std::chrono::milliseconds timeout) {
    std::vector<Key> keys;
    bool redraw = false;
    SDL_Event e;
    int got = SDL_WaitEventTimeout(&e, int(timeout.count()));
    while (got) {
        if (e.type == SDL_QUIT) {
            keys.push_back(Key::Quit);
        } else if (e.type == SDL_WINDOWEVENT) {
            // Closing the last window also makes SDL send SDL_QUIT, so Quit may be in the list
            // twice.
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) keys.push_back(Key::Quit);
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                e.window.event == SDL_WINDOWEVENT_RESIZED)
                redraw = true;
        } else if (e.type == SDL_KEYDOWN) {
            // A held key repeats: the steps and seeks go on while it is held
            // (the engine collapses the ones it cannot keep up with); the
            // other keys act once per press.
            SDL_Keycode key = e.key.keysym.sym;
            const bool repeats = key == SDLK_COMMA || key == SDLK_PERIOD || key == SDLK_LEFT || key == SDLK_RIGHT;
            if (e.key.repeat && !repeats) key = SDLK_UNKNOWN;
            switch (key) {
                case SDLK_q:
                case SDLK_ESCAPE: keys.push_back(Key::Quit); break;
                case SDLK_SPACE: keys.push_back(Key::Pause); break;
                case SDLK_LEFT: keys.push_back(Key::SeekBack); break;
                case SDLK_RIGHT: keys.push_back(Key::SeekForward); break;
                case SDLK_COMMA: keys.push_back(Key::StepBack); break;
                case SDLK_PERIOD: keys.push_back(Key::StepForward); break;
                case SDLK_HOME: keys.push_back(Key::First); break;
                case SDLK_END: keys.push_back(Key::Last); break;
                case SDLK_LEFTBRACKET: keys.push_back(Key::RateDown); break;
                case SDLK_RIGHTBRACKET: keys.push_back(Key::RateUp); break;
                case SDLK_BACKSLASH: keys.push_back(Key::RateReset); break;
                default: break;
            }
        }
        got = SDL_PollEvent(&e);
    }
    boost::intrusive_ptr<Proc::IDataVideo> frame;
    // Kept apart from the pointer because a null frame can be new too, and then has to clear the
    // picture.
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bNewFrame) {
            // Only the hand-over is done under the lock, so Render never waits for an upload or a
            // present.
            frame = std::move(m_pPending);
            m_pPending.reset();
            m_bNewFrame = false;
            fresh = true;
            m_nShown = m_nRendered;
        }
    }
    if (fresh) {
        m_pShown = frame;
        // After a failed upload the window is drawn black, as the texture may not hold this frame.
        if (frame && !Upload(*frame)) m_pShown.reset();
        redraw = true;
    }
    if (redraw && m_renderer) {
        Draw();
        SDL_RenderPresent(m_renderer);
    }
    return keys;
}

bool SdlVideoWindow::Upload(const Proc::IDataVideo& f) {
    if (!f.GetPlane(0) || !f.GetPlane(1) || !f.GetPlane(2) || f.GetWidth() == 0 || f.GetHeight() == 0) return false;
    // The texture is kept while the size stays the same and made anew when it changes.
    if (!m_texture || m_texWidth != f.GetWidth() || m_texHeight != f.GetHeight()) {
        if (m_texture) SDL_DestroyTexture(m_texture);
        m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, int(f.GetWidth()),
                                      int(f.GetHeight()));
        // Zero sizes go with a missing texture, and the next frame then tries to make one again.
        m_texWidth = m_texture ? f.GetWidth() : 0;
        m_texHeight = m_texture ? f.GetHeight() : 0;
        if (!m_texture) return false;
    }
    return SDL_UpdateYUVTexture(m_texture, nullptr, f.GetPlane(0), int(f.GetStride(0)), f.GetPlane(1),
                                int(f.GetStride(1)), f.GetPlane(2), int(f.GetStride(2))) == 0;
}

// Draws into the back buffer only; the caller presents, which lets SaveShot read the pixels in
// between.
void SdlVideoWindow::Draw() {
    SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
    SDL_RenderClear(m_renderer);
    if (!m_pShown || !m_texture) return;
    int ow = 0, oh = 0;
    SDL_GetRendererOutputSize(m_renderer, &ow, &oh);
    // The largest rectangle of the picture's shape that fits, centred.
    const double scale = std::min(double(ow) / m_texWidth, double(oh) / m_texHeight);
    SDL_Rect dst;
    dst.w = int(std::lround(m_texWidth * scale));
    dst.h = int(std::lround(m_texHeight * scale));
    dst.x = (ow - dst.w) / 2;
    dst.y = (oh - dst.h) / 2;
    SDL_RenderCopy(m_renderer, m_texture, nullptr, &dst);
}

bool SdlVideoWindow::SaveShot(const std::string& path, Shot* shot, std::string* error) {
    if (!m_renderer) {
        *error = "the window is closed";
        return false;
    }
    int w = 0, h = 0;
    // The size is taken in output pixels, which on a high-density display can differ from the
    // window's own size.
    SDL_GetRendererOutputSize(m_renderer, &w, &h);
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 24, SDL_PIXELFORMAT_RGB24);
    if (!s) {
        *error = std::string("cannot read the window back: ") + SDL_GetError();
        return false;
    }
    // Read the drawn picture before presenting it: after a present the
    // back buffer's content is undefined.
    Draw();
    const bool read = SDL_RenderReadPixels(m_renderer, nullptr, SDL_PIXELFORMAT_RGB24, s->pixels, s->pitch) == 0;
    SDL_RenderPresent(m_renderer);
    if (!read || SDL_SaveBMP(s, path.c_str()) != 0) {
        *error = std::string("cannot save the window picture to ") + path + ": " + SDL_GetError();
        SDL_FreeSurface(s);
        return false;
    }
    // The shot is filled in only once the picture has been saved, so a failure leaves it
    // untouched.
    shot->width = unsigned(w);
    shot->height = unsigned(h);
    std::uint64_t lit = 0;
    double diff = 0;
    // Pixels can be compared one to one only when the picture is drawn unscaled; otherwise
    // lumaDifference is -1.
    const bool sameSize = m_pShown && m_texture && unsigned(w) == m_texWidth && unsigned(h) == m_texHeight;
    for (int y = 0; y < h; ++y) {
        // Rows are found through the pitch, since a surface may pad them beyond 3 bytes per pixel.
        const std::uint8_t* row = static_cast<const std::uint8_t*>(s->pixels) + std::size_t(y) * std::size_t(s->pitch);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + 3 * x;
            // A pixel counts as lit when one of its channels exceeds 16, so near-black does not
            // count.
            if (p[0] > 16 || p[1] > 16 || p[2] > 16) ++lit;
            if (sameSize) {
                // Video-range BT.601 luma of the pixel against the frame's own.
                const double luma = 16.0 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255.0;
                diff += std::fabs(luma - m_pShown->GetPlane(0)[std::size_t(y) * m_pShown->GetStride(0) + std::size_t(x)]);
            }
        }
    }
    // At least 1, so that an output without pixels does not divide by zero.
    const double pixels = double(std::max(1, w * h));
    shot->nonBlack = double(lit) / pixels;
    shot->lumaDifference = sameSize ? diff / pixels : -1;
    SDL_FreeSurface(s);
    return true;
}

}  // namespace Sdl
}  // namespace Tavrix
