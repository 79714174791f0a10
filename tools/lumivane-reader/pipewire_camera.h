#pragma once

#include <functional>
#include <memory>
#include <string>

#include "camera.h"

namespace lv::reader {

struct PipeWireCameraSettings {
  std::string description = "Lumivane";  // what call programs list
  std::string nodeName = "lumivane-camera";
  unsigned width = 1280;
  unsigned height = 720;
  bool keepTrying = false;  // wait for a daemon that is not there (yet), or comes back
  // Called, on PipeWire's thread, each time the node has been published: it is then in the
  // daemon's registry, where call programs (and the camera portal) find it.
  std::function<void()> published;
};

// The node name that goes with a camera's description: "lumivane-camera" for the default one,
// "lumivane-camera-<description in lower case, other characters as ->" for others.
std::string pipeWireNodeName(const std::string& description);

// Publishes a PipeWire camera: a video source node ("Video/Source", role "Camera") that offers
// exactly the stream's frames, YUY2 at its size and 15/1, BT.601 limited range, and that drives
// its consumers at the pace frames are presented. Nothing, with the reason, when no daemon
// answers (unless `keepTrying`) or another node already has its name. `say` gets progress lines.
std::unique_ptr<Camera> makePipeWireCamera(const PipeWireCameraSettings& settings,
                                           std::function<void(const std::string&)> say,
                                           std::string* error);

}  // namespace lv::reader
