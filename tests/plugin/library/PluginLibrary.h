#pragma once

#include <velquari/Core/Plugin.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	/// The plug-in library of this build tree.
	inline const std::string pluginPath = QUORVANE_PLUGIN_PATH;

	/// Ids the plug-in registers with the host's data-component factory, in registration order.
	inline const std::vector<std::string> pluginComponentIds = {"ChannelDataLayout", "FrameAcquisition",
	                                                            "PulseEchoEvent",    "Transducer",
	                                                            "BeamformingRois",   "PulseEchoSequence",
	                                                            "UltrafastBeamformingRois"};

	/// Whether a plug-in auto-registration guard of that id exists.
	inline bool guardRegistered(const std::string& id)
	{
		const auto ids = PluginAutoRegistrationGuard::registeredIds();
		return std::find(ids.begin(), ids.end(), id) != ids.end();
	}

	/// Whether a library that was loaded under this name (a path or a bare soname) is still loaded;
	/// asking does not load it.
	inline bool libraryLoaded(const std::string& name)
	{
		void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
		if (handle)
			dlclose(handle);
		return handle != nullptr;
	}

	/// Whether any part of the file at `path` is mapped into this process.
	inline bool fileMapped(const std::string& path)
	{
		char resolved[PATH_MAX];
		const std::string file = realpath(path.c_str(), resolved) ? resolved : path;
		std::ifstream maps("/proc/self/maps");
		for (std::string line; std::getline(maps, line);)
		{
			// The path is the last field; it starts at the first '/'.
			const std::size_t slash = line.find('/');
			if (slash != std::string::npos && line.compare(slash, std::string::npos, file) == 0)
				return true;
		}
		return false;
	}

	/// Whether the plug-in library is loaded or any of its pages is still mapped. After the last
	/// dlclose both must be false: a library that cannot be unloaded keeps its code, its static
	/// objects and its registrations in the host for the rest of the process.
	inline bool pluginLibraryMapped()
	{
		return libraryLoaded(pluginPath) || fileMapped(pluginPath);
	}
}
