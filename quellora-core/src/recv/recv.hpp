#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quellora_output/video.hpp"
#include "recv/loop.hpp"
#include "recv/shared.hpp"

// Starting the media receiver, the main thread's event loop and the `recv` command.
namespace quellora::recv {

// Binds the media port, hands the receiver the shared key table and starts the receive thread.
// `verbose` is the `recv` command: statistics lines on standard output, and unencrypted streams
// taken from any address. Without it (`serve`) an unencrypted stream is taken from loopback only.
std::expected<void, std::string> start(std::uint16_t port, std::shared_ptr<ReceiveShared> shared,
                                       bool verbose);

// Runs the application event loop on the main thread (never returns); fails on any other thread.
std::expected<void, std::string> park_main();

// The codecs this node decodes: HEVC.
std::vector<Codec> decoders();

// The `recv` command: receive on the port, show and play every route, print statistics.
std::expected<void, std::string> recv(std::uint16_t port, std::uint32_t audio_buffer_ms);

// This platform's outputs: a window per video route, a Pulse player per audio route. The loop
// spaces out the retries of a failed open per route.
VideoFactory window_factory();
AudioFactory player_factory();

// The video output over a window's sink: refuses H.264, maps the sink's outcomes.
std::unique_ptr<VideoOut> window_video(quellora_output::video::VideoSink sink);

// The loop's view of the transport's receiver.
std::unique_ptr<FrameSource> transport_source(quellora_transport::socket::Receiver receiver);

// The receive thread's body over a real receiver (declared for the command-line tools).
void run(FrameSource& source, std::shared_ptr<ReceiveShared> shared, VideoFactory video,
         AudioFactory audio, LoopOptions options);

}  // namespace quellora::recv
