#include "linux/picture.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quellora_output::video {

namespace {

// The renderer is OpenGL on a CPU rasteriser (Mesa's llvmpipe, softpipe or swrast).
bool gl_on_cpu(SDL_Renderer* r) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(r, &info) != 0) return false;
  const std::string_view name = info.name ? info.name : "";
  if (name != "opengl" && name != "opengles2") return false;
  using GetString = const unsigned char* (*)(unsigned);
  auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
  const unsigned char* text = get ? get(0x1F01 /* GL_RENDERER */) : nullptr;
  if (!text) return false;
  const std::string_view gl(reinterpret_cast<const char*>(text));
  for (std::string_view cpu : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
    if (gl.find(cpu) != std::string_view::npos) return true;
  return false;
}

}  // namespace

void set_present_hints() {
  // Pictures carry no timing: present as soon as one is drawn.
  SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
  // Without this SDL backs a software window with an OpenGL texture, which under a virtual
  // display is rasterised on the CPU and costs about ten times the shared-memory image.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver && std::string_view(driver) == "x11")
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

SDL_Renderer* make_renderer(SDL_Window* window) {
  SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0);
  const char* chosen = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  if (r && !(chosen && *chosen) && gl_on_cpu(r)) {
    SDL_DestroyRenderer(r);
    r = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (!r) r = SDL_CreateRenderer(window, -1, 0);
  }
  if (!r) r = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  return r;
}

bool uploads_directly(int av_format) {
  return av_format == AV_PIX_FMT_YUV420P || av_format == AV_PIX_FMT_YUVJ420P ||
         av_format == AV_PIX_FMT_NV12;
}

Picture::~Picture() {
  if (texture_) SDL_DestroyTexture(texture_);
}

bool Picture::upload(const AVFrame& f) {
  if (!uploads_directly(f.format) || f.width <= 0 || f.height <= 0) return false;
  const Uint32 format = f.format == AV_PIX_FMT_NV12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_IYUV;
  if (!texture_ || format_ != format || width_ != f.width || height_ != f.height) {
    if (texture_) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer_, format, SDL_TEXTUREACCESS_STREAMING, f.width, f.height);
    format_ = format;
    width_ = f.width;
    height_ = f.height;
    if (!texture_) return false;
  }
  if (format == SDL_PIXELFORMAT_NV12)
    return SDL_UpdateNVTexture(texture_, nullptr, f.data[0], f.linesize[0], f.data[1],
                               f.linesize[1]) == 0;
  return SDL_UpdateYUVTexture(texture_, nullptr, f.data[0], f.linesize[0], f.data[1], f.linesize[1],
                              f.data[2], f.linesize[2]) == 0;
}

void Picture::draw() {
  int ww = 0, wh = 0;
  SDL_GetRendererOutputSize(renderer_, &ww, &wh);
  SDL_Rect dst{0, 0, ww, wh};
  if (texture_) {
    // Keep the picture's aspect ratio, bars around it.
    const double scale = std::min(double(ww) / width_, double(wh) / height_);
    dst.w = static_cast<int>(width_ * scale);
    dst.h = static_cast<int>(height_ * scale);
    dst.x = (ww - dst.w) / 2;
    dst.y = (wh - dst.h) / 2;
  }
  // Cleared only where the picture leaves bars: a full-window clear is a pass over every pixel.
  if (!texture_ || dst.w < ww || dst.h < wh) {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
  }
  if (texture_) SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
  SDL_RenderPresent(renderer_);
}

}  // namespace quellora_output::video
