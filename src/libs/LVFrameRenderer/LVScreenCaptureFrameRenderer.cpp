#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"

// The one size the system uses, built once here.
template class LVScreenCapture<1280, 720>;
template class LVScreenCaptureFrameRenderer<1280, 720>;
