#pragma once

#include <map>
#include <string>
#include <vector>

namespace Velquari::GL
{
	/// Texts that replace `#include "name"` lines, by name. GLSL has no includes: the programs
	/// substitute them before compiling.
	using IncludeDefinitions = std::map<std::string, std::string>;

	/// A shader text ready for the compiler, with the names of its source strings.
	struct ComposedShaderSource
	{
		std::string text;
		/// Source-string numbers of the compiler's messages ("0:12(3): error ..." is line 12 of
		/// sourceNames[0]): 0 is the program's own source, then each included definition in
		/// order of first inclusion.
		std::vector<std::string> sourceNames;
	};

	/// Composes a shader text:
	/// - a missing `#version` line becomes "#version 450 core";
	/// - `defines` (e.g. "#define N 4\n") follow the `#version` line;
	/// - every line `#include "name"` (only blanks around it) is replaced by the definition of
	///   `name`, recursively; the definition may itself include others.
	/// `#line` directives keep the compiler's line numbers those of the original texts. Lines in
	/// block comments are not told apart from code.
	/// Throws std::runtime_error for a name without definition and for an include cycle.
	ComposedShaderSource composeShaderSource(const std::string& source, const std::string& defines,
	                                         const IncludeDefinitions& includes);

	/// Whether `source`, directly or through the definitions it includes, has an `#include` line
	/// for `name`. Undefined names are followed no further.
	bool includesName(const std::string& source, const IncludeDefinitions& includes, const std::string& name);
}
