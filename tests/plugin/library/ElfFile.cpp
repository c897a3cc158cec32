/*
 * Parses a 64-bit little-endian ELF file from a copy of the whole file held in memory. It collects
 * the dynamic symbols, the names of needed libraries and the DT_FLAGS_1 value. `Reader` checks
 * every record and string read against the end of the file and throws a runtime_error that names
 * the path. The constructor reads the file header and then the section headers. It walks the
 * SHT_DYNSYM and SHT_DYNAMIC sections through the string tables their `sh_link` points to.
 * `demangle` turns an Itanium-mangled name into readable text and returns the input unchanged when
 * it cannot.
 */
#include "plugin/library/ElfFile.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace Velquari::US::Testing
{
	namespace
	{
		class Reader
		{
		public:
			explicit Reader(const std::string& path) : m_path(path)
			{
				// Opening at the end makes `tellg` return the file size.
				std::ifstream in(path, std::ios::binary | std::ios::ate);
				const std::streamoff size = in.tellg();
				if (!in || size < 0)
					fail("cannot be read");
				m_bytes.resize(std::size_t(size));
				in.seekg(0);
				if (!in.read(m_bytes.data(), size))
					fail("cannot be read");
			}

			/// A copy of the record at `offset`, checked against the file's end.
			template <class T>
			T at(std::uint64_t offset) const
			{
				// Comparing the offset with the size before subtracting keeps the subtraction from
				// wrapping. With 100 bytes, offset 96 and an 8-byte record, 4 < 8 fails as
				// truncated.
				if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T))
					fail("is truncated");
				T value;
				// memcpy into a local avoids reading a record from an unaligned address in the
				// buffer.
				std::memcpy(&value, m_bytes.data() + offset, sizeof(T));
				return value;
			}

			/// The NUL-terminated text at `offset` of the string table `table`.
			std::string text(const Elf64_Shdr& table, std::uint64_t offset) const
			{
				// The string table itself must also lie inside the file before any byte of it is
				// read.
				if (offset >= table.sh_size || table.sh_offset > m_bytes.size() ||
				    m_bytes.size() - table.sh_offset < table.sh_size)
					fail("has a string outside its string table");
				const char* begin = m_bytes.data() + table.sh_offset + offset;
				// The search is bounded by the rest of the table, so a length equal to that rest
				// means no NUL was found.
				const std::size_t length = strnlen(begin, table.sh_size - offset);
				if (length == table.sh_size - offset)
					fail("has an unterminated string");
				return std::string(begin, length);
			}

			[[noreturn]] void fail(const std::string& what) const
			{
				throw std::runtime_error("ELF file '" + m_path + "' " + what);
			}

		private:
			std::string m_path;
			std::vector<char> m_bytes;
		};
	}

	ElfFile::ElfFile(const std::string& path)
	{
		const Reader file(path);
		const auto header = file.at<Elf64_Ehdr>(0);
		// Checks the ELF magic, the 64-bit class and the little-endian encoding. Other layouts
		// would make the Elf64 records read below meaningless.
		if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
		    header.e_ident[EI_DATA] != ELFDATA2LSB)
			file.fail("is not a 64-bit little-endian ELF file");
		if (header.e_shentsize != sizeof(Elf64_Shdr))
			file.fail("has section headers of an unexpected size");

		std::vector<Elf64_Shdr> sections;
		// With zero section headers, nothing is collected and the object stays empty.
		for (std::uint64_t i = 0; i < header.e_shnum; ++i)
			sections.push_back(file.at<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr)));
		const auto linked = [&](const Elf64_Shdr& section) -> const Elf64_Shdr& {
			// Both symbol and dynamic sections name their string table by index, so an index past
			// the table count is rejected.
			if (section.sh_link >= sections.size())
				file.fail("links a section to a missing one");
			return sections[section.sh_link];
		};

		for (const Elf64_Shdr& section : sections)
		{
			if (section.sh_type == SHT_DYNSYM)
			{
				const Elf64_Shdr& names = linked(section);
				// Entry 0 is the reserved null symbol.
				for (std::uint64_t offset = sizeof(Elf64_Sym); offset + sizeof(Elf64_Sym) <= section.sh_size;
				     offset += sizeof(Elf64_Sym))
				{
					const auto symbol = file.at<Elf64_Sym>(section.sh_offset + offset);
					// A symbol counts as defined when its section index is not SHN_UNDEF.
					dynamicSymbols.push_back({file.text(names, symbol.st_name), ELF64_ST_TYPE(symbol.st_info),
					                          ELF64_ST_BIND(symbol.st_info), ELF64_ST_VISIBILITY(symbol.st_other),
					                          symbol.st_shndx != SHN_UNDEF, symbol.st_size});
				}
			}
			else if (section.sh_type == SHT_DYNAMIC)
			{
				const Elf64_Shdr& names = linked(section);
				for (std::uint64_t offset = 0; offset + sizeof(Elf64_Dyn) <= section.sh_size; offset += sizeof(Elf64_Dyn))
				{
					const auto entry = file.at<Elf64_Dyn>(section.sh_offset + offset);
					// DT_NULL ends the dynamic array, even when the section has room for more
					// entries.
					if (entry.d_tag == DT_NULL)
						break;
					if (entry.d_tag == DT_NEEDED)
						neededLibraries.push_back(file.text(names, entry.d_un.d_val));
					else if (entry.d_tag == DT_FLAGS_1)
						flags1 = entry.d_un.d_val;
				}
			}
		}
	}

	std::string demangle(const std::string& name)
	{
		int status = 0;
		// `__cxa_demangle` returns a malloc'd buffer, which the unique_ptr frees with `std::free`.
		std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
		                                                  &std::free);
		// Any nonzero status, or a null result, returns the name as it was given.
		return status == 0 && text ? std::string(text.get()) : name;
	}
}
