#pragma once

// The transport and record types the receive side builds on.
#include <quellora_protocol/records.hpp>
#include <quellora_transport/socket.hpp>

namespace quellora::recv {

using quellora_protocol::Codec;
using quellora_protocol::VideoOutput;
namespace video_output = quellora_protocol::video_output;
using quellora_transport::socket::KeyTable;
using quellora_transport::socket::ReceivedFrame;
using quellora_transport::socket::Stats;

}  // namespace quellora::recv
