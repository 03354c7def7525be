#pragma once

// The drawing side of one receiver window: each decoded picture is uploaded once into a streaming
// texture in the decoder's own layout (IYUV or NV12) and presented at once, never waiting for a
// display refresh. Main thread only, like every SDL video call.
#include <SDL2/SDL.h>

struct AVFrame;

namespace quellora_output::video {

// The hints the receiver's windows draw with; call once SDL's video has started, before the
// first renderer. On X11 the software renderer then writes straight into a shared-memory image
// of the window instead of going through a GL texture.
void set_present_hints();

// A renderer for the window: SDL's first choice, unless that is OpenGL rasterised on the CPU (a
// virtual display without GPU), where the plain software renderer is several times faster. An
// explicit SDL_RENDER_DRIVER is always taken as it is. Null when none could be made.
SDL_Renderer* make_renderer(SDL_Window* window);

// Whether pictures of this libavutil pixel format are uploaded as they are (no conversion).
bool uploads_directly(int av_format);

class Picture {
 public:
  explicit Picture(SDL_Renderer* renderer) : renderer_(renderer) {}
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Copies a picture of a direct format into the texture, remade when the size or the layout
  // changes. False when it could not; a format it does not take leaves the previous picture.
  bool upload(const AVFrame& frame);
  // Draws the last picture with its aspect ratio kept (black bars around it) and presents.
  void draw();
  bool has_picture() const { return texture_ != nullptr; }

 private:
  SDL_Renderer* renderer_;
  SDL_Texture* texture_ = nullptr;
  Uint32 format_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace quellora_output::video
