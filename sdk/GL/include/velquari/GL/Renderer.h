#pragma once

#include <string>

namespace Velquari::GL
{
	/// The renderer of the context current on the calling thread (GL_RENDERER), e.g.
	/// "llvmpipe (LLVM 15.0.6, 256 bits)". Throws std::logic_error when the thread has no context.
	std::string rendererName();

	/// Whether the current context renders on the CPU (Mesa's llvmpipe, softpipe or swrast): there
	/// a plain CPU loop beats a fragment program. Throws std::logic_error without a context.
	bool isSoftwareRenderer();
}
