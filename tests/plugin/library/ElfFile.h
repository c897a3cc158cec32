#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	/// One entry of a shared library's dynamic symbol table (.dynsym).
	struct DynamicSymbol
	{
		std::string name;  ///< mangled, without version suffix
		unsigned char type;  ///< STT_FUNC, STT_OBJECT, ...
		unsigned char binding;  ///< STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE, ...
		unsigned char visibility;  ///< STV_DEFAULT, ...
		bool defined;  ///< false for the library's undefined references (section index SHN_UNDEF)
		std::uint64_t size;  ///< bytes
	};

	/// What the dynamic loader sees of a 64-bit little-endian ELF shared library, read from its
	/// section headers. Throws std::runtime_error for a file that is not one or is truncated.
	struct ElfFile
	{
		explicit ElfFile(const std::string& path);

		std::vector<DynamicSymbol> dynamicSymbols;
		/// DT_NEEDED entries, in order.
		std::vector<std::string> neededLibraries;
		/// DT_FLAGS_1 (DF_1_NODELETE, ...); 0 when absent.
		std::uint64_t flags1 = 0;
	};

	/// The demangled form of a C++ symbol name; the name itself when it is not a mangled one.
	std::string demangle(const std::string& name);
}
