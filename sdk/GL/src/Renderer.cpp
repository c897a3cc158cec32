/*
 * Reads the renderer string of the current context and tells, by substring match against known
 * software rasterizer names, whether drawing happens in software.
 */
#include <velquari/GL/Renderer.h>

#include "CurrentContext.h"

#include <epoxy/gl.h>

namespace Velquari::GL
{
	std::string rendererName()
	{
		detail::requireCurrentContext("GL::rendererName");
		const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
		// glGetString can return null; that becomes an empty string, which matches no name below.
		return name ? name : "";
	}

	bool isSoftwareRenderer()
	{
		const std::string name = rendererName();
		for (const char* software : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"})
			if (name.find(software) != std::string::npos)
				return true;
		return false;
	}
}
