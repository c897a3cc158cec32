/*
 * Holds the error texts the GL layer throws, each a constexpr pointer to a literal whose {} fields
 * fmt::format fills in order, so a caller's arguments must match the placeholders one to one. The
 * texts are grouped by the class or method named at their start: context management, program
 * building and binding, storage buffers, image programs, the convolution filter, images and sync
 * objects. A constexpr pointer is const, so each has internal linkage and every file that includes
 * the header gets its own copy without link clashes.
 */
#pragma once

// Fixed messages of the GL layer, as fmt format strings.
namespace Velquari::GL::messages
{
	constexpr const char* noDisplay =
	    "GL::ContextManager: no EGL display can be initialised (surfaceless platform: {}; default display: {})";
	constexpr const char* missingDisplayExtension =
	    "GL::ContextManager: the EGL display ({}) lacks {}, which headless OpenGL contexts need";
	constexpr const char* eglCallFailed = "GL::ContextManager: {} failed with {}";
	constexpr const char* noCurrentContext =
	    "{}: no OpenGL context is current on this thread; make one current with "
	    "GL::ContextManager::createContext, GL::ScopedContext or GL::runWithOpenGL";
	constexpr const char* deleteFailed = "Could not delete OpenGL objects without a current context: {}";

	constexpr const char* unknownInclude = "GL::Program: no definition for #include \"{}\" (line {} of {})";
	constexpr const char* includeCycle = "GL::Program: #include cycle: {}";
	constexpr const char* invalidIncludeName =
	    "GL::Program: invalid include name \"{}\": it must be non-empty, without quotes or line breaks";
	// Program::compile passes the stage name, the legend from sourceLegend and the shader info
	// log, which begins on its own line.
	constexpr const char* compileFailed = "GL::Program: compilation of the {} shader failed (source strings: {}):\n{}";
	// The first field is "compute" or "image", according to whether the program has a vertex
	// stage.
	constexpr const char* linkFailed = "GL::Program: linking the {} program failed:\n{}";
	// Shared by bindImage and setArgument: the method name, the uniform name, the shader's type as
	// glslTypeName spells it, then what the argument can set.
	constexpr const char* wrongUniformType = "GL::Program::{}: uniform \"{}\" is {} in the shader, not {}";
	constexpr const char* noImageUniform = "GL::Program::bindImage: the program has no active image uniform \"{}\"";
	// {:X} prints the GL enum in upper-case hexadecimal after the literal 0x, as in the other 0x
	// fields below.
	constexpr const char* invalidAccess =
	    "GL::Program::bindImage: access 0x{:X} is none of GL_READ_ONLY, GL_WRITE_ONLY and GL_READ_WRITE";
	constexpr const char* invalidImageFormat =
	    "GL::Program::bindImage: image units cannot take the internal format 0x{:X} (three-channel formats are "
	    "texture-only)";
	// The upper bound shown is the GL_MAX_IMAGE_UNITS value minus one, as bindImage passes it.
	constexpr const char* invalidImageUnit = "GL::Program::bindImage: image unit {} is outside 0..{}";
	constexpr const char* invalidLevel = "GL::Program::bindImage: level {} does not exist (the image has 1 level)";
	constexpr const char* noImageUnitLeft = "GL::Program::bindImage: all {} image units are bound";
	// The requested x, y, z counts, then the three per-axis limits of
	// GL_MAX_COMPUTE_WORK_GROUP_COUNT.
	constexpr const char* invalidGroupCount =
	    "GL::Program::dispatchCompute: {} x {} x {} work groups; each count must be in 0..({}, {}, {})";

	constexpr const char* noStorageBlock =
	    "GL::Program::bindStorageBlock: the program has no active shader storage block \"{}\"";
	constexpr const char* noStorageBindingLeft = "GL::Program::bindStorageBlock: all {} storage bindings are in use";
	// Takes the buffer's size, the block name, then ShaderStorageBuffer::maxBlockSize.
	constexpr const char* storageBlockTooLarge =
	    "GL::Program::bindStorageBlock: the buffer of {} bytes for block \"{}\" exceeds the largest block ({} bytes)";
	constexpr const char* invalidBufferUsage =
	    "GL::ShaderStorageBuffer::allocate: usage 0x{:X} is neither GL_STATIC_DRAW nor GL_DYNAMIC_DRAW";
	constexpr const char* bufferAllocationFailed = "GL::ShaderStorageBuffer::allocate: cannot allocate {} bytes";
	constexpr const char* bufferTooSmall =
	    "GL::ShaderStorageBuffer::download: {} bytes asked of a buffer of {} bytes";

	constexpr const char* missingShader = "GL::ImageProgram: no resource repository serves the shader \"{}\"";
	// setImage fills it with the uniform name, the shader's sampler type, the sampler the image
	// needs and the image's slice count.
	constexpr const char* wrongSampler =
	    "GL::ImageProgram::setImage: uniform \"{}\" is {} in the shader, not {} (the image has {} slice(s))";
	constexpr const char* threeChannelTarget =
	    "GL::ImageProgram::compute: three-channel images cannot be rendered into; use 1, 2 or 4 channels";
	constexpr const char* threeChannelConversion =
	    "GL::ImageProgram: three-channel integer images cannot be converted; use 1, 2 or 4 channels";
	// Both fields in hex: the target's internal format, then the result of
	// glCheckNamedFramebufferStatus.
	constexpr const char* incompleteFramebuffer =
	    "GL::ImageProgram::compute: the driver cannot render into internal format 0x{:X} (framebuffer status 0x{:X})";

	constexpr const char* invalidKernel =
	    "GlConvolutionFilter::setKernel: the taps ({} x {} x {}, pixel type {}) must lie along one axis, in a known "
	    "pixel type other than half float";
	constexpr const char* noKernel = "GlConvolutionFilter::compute: no kernel set (call setKernel first)";
	constexpr const char* filterMismatch =
	    "GlConvolutionFilter::compute: the output ({} x {} x {}, {} channels) must have the input's extents and "
	    "channels ({} x {} x {}, {} channels)";

	constexpr const char* doubleTexture =
	    "GL::Image: OpenGL images have no 64-bit float format (pixel type 5130); convert the image to float first";
	constexpr const char* unknownPixelType = "GL::Image: unknown pixel type {}";
	constexpr const char* invalidChannels = "GL::Image: {} channels; textures hold 1 to 4";
	// Three requested extents, three maxima, then the two 2-D maxima.
	constexpr const char* invalidExtent =
	    "GL::Image: extents {} x {} x {} must be at least 1 and at most {} x {} x {} (2-D: {} x {})";
	constexpr const char* outOfMemory = "GL::Image: out of memory for {} x {} x {} pixels of {} channels";
	constexpr const char* transferTooLarge =
	    "GL::Image::download: {} bytes exceed the 2^31 - 1 bytes of one transfer; split the image into slices";
	// The first field names the method; then five values for each side, host image first.
	constexpr const char* incompatibleImage =
	    "GL::Image::{}: the host image ({} x {} x {}, {} channels, pixel type {}) differs from the GL image ({} x {} "
	    "x {}, {} channels, pixel type {})";

	constexpr const char* movedFromSync = "GL::SyncObject::{}: the object was moved from";
	constexpr const char* fenceFailed = "GL::SyncObject: glFenceSync failed (GL error 0x{:X})";
	constexpr const char* syncWaitFailed = "GL::SyncObject::wait: glClientWaitSync failed (GL error 0x{:X})";
}
