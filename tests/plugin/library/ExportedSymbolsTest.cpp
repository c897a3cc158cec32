#include "plugin/library/ElfFile.h"
#include "plugin/library/PluginLibrary.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace Velquari::US::Testing
{
	namespace
	{
		/// Classes other modules of the host may use, with their members, vtables and type information.
		const std::array<std::string, 7> exportedClasses = {
		    "Velquari::US::SingleImageStreamAlgorithmExecutor",
		    "Velquari::US::SingleImageAlgorithmExecutorStream",
		    "Velquari::US::SingleImageStreamAlgorithmExecutorPayload",
		    "Velquari::BackgroundThreadConsumer<Velquari::US::SingleImageStreamAlgorithmExecutorPayload>",
		    "Velquari::US::SingleImageStreamAlgorithmExecutorController",
		    "Velquari::US::GPU::IqDemodulation",
		    "Velquari::US::IqDemodulation",
		};
		/// Those of them with virtual functions.
		const std::array<std::string, 4> polymorphicClasses = {
		    "Velquari::US::SingleImageStreamAlgorithmExecutor",
		    "Velquari::US::SingleImageAlgorithmExecutorStream",
		    "Velquari::BackgroundThreadConsumer<Velquari::US::SingleImageStreamAlgorithmExecutorPayload>",
		    "Velquari::US::SingleImageStreamAlgorithmExecutorController",
		};
		/// Those of them that are Qt objects, whose meta-object is data of the class.
		const std::array<std::string, 1> qtClasses = {
		    "Velquari::US::SingleImageStreamAlgorithmExecutorController",
		};

		struct Symbol
		{
			DynamicSymbol elf;
			std::string demangled;
		};

		const ElfFile& pluginFile()
		{
			static const ElfFile file(pluginPath);
			return file;
		}

		/// The symbols the plug-in library defines for others, that is its exports. (The linker may
		/// keep local symbols in the dynamic table, such as the type information of a Qt base class
		/// that a sanitizer's checks refer to; no other module can bind to those.)
		std::vector<Symbol> exports()
		{
			std::vector<Symbol> result;
			for (const DynamicSymbol& symbol : pluginFile().dynamicSymbols)
				if (symbol.defined && symbol.binding != STB_LOCAL)
					result.push_back({symbol, demangle(symbol.name)});
			return result;
		}

		const Symbol* find(const std::vector<Symbol>& symbols, const std::string& name)
		{
			const auto it = std::find_if(symbols.begin(), symbols.end(),
			                             [&](const Symbol& s) { return s.elf.name == name; });
			return it == symbols.end() ? nullptr : &*it;
		}

		bool startsWith(const std::string& text, const std::string& prefix)
		{
			return text.compare(0, prefix.size(), prefix) == 0;
		}

		bool isTypeInformation(const std::string& demangled, const std::string& type)
		{
			return demangled == "vtable for " + type || demangled == "typeinfo for " + type ||
			       demangled == "typeinfo name for " + type;
		}

		/// Whether the symbol is a member of `type` (or of a class nested in it), or its
		/// vtable or type information.
		bool belongsTo(const std::string& demangled, const std::string& type)
		{
			return startsWith(demangled, type + "::") || isTypeInformation(demangled, type);
		}

		std::string listing(const std::vector<const Symbol*>& symbols)
		{
			std::string text;
			for (const Symbol* s : symbols)
				text += "\n  " + s->demangled + " (" + s->elf.name + ")";
			return text;
		}

		bool isEntryPoint(const std::string& name)
		{
			return name == "velquariPluginDescriptor" || name == "velquariPluginId" || name == "velquariCreatePlugin";
		}
	}

	TEST(PluginLibraryExports, TheThreeEntryPointsUnderPlainNames)
	{
		const std::vector<Symbol> symbols = exports();
		struct Case
		{
			const char* name;
			unsigned char type;
		};
		for (const Case& c : {Case{"velquariPluginDescriptor", STT_OBJECT}, Case{"velquariPluginId", STT_FUNC},
		                      Case{"velquariCreatePlugin", STT_FUNC}})
		{
			SCOPED_TRACE(c.name);
			const Symbol* symbol = find(symbols, c.name);
			ASSERT_NE(symbol, nullptr);
			EXPECT_EQ(symbol->elf.type, c.type);
			EXPECT_EQ(symbol->elf.binding, STB_GLOBAL);
			EXPECT_EQ(symbol->elf.visibility, STV_DEFAULT);
		}
		EXPECT_EQ(find(symbols, "velquariPluginDescriptor")->elf.size, sizeof(const char*));
	}

	TEST(PluginLibraryExports, NoProcessUniqueSymbolSoTheLibraryCanBeUnloaded)
	{
		// glibc marks a library that defines a process-unique symbol "no delete" when the symbol
		// is first bound: dlclose then leaves it mapped for good.
		std::vector<const Symbol*> unique;
		const std::vector<Symbol> symbols = exports();
		for (const Symbol& s : symbols)
			if (s.elf.binding == STB_GNU_UNIQUE)
				unique.push_back(&s);
		EXPECT_TRUE(unique.empty()) << "process-unique exports:" << listing(unique);
		EXPECT_EQ(pluginFile().flags1 & DF_1_NODELETE, 0u);
	}

	TEST(PluginLibraryExports, OnlyTheEntryPointsAndTheExportedClasses)
	{
		// In particular not the plug-in class, the resource repository and the deciphering key,
		// message texts, or the host's and the standard library's template instances.
		std::vector<const Symbol*> others;
		const std::vector<Symbol> symbols = exports();
		for (const Symbol& s : symbols)
		{
			const bool exported =
			    isEntryPoint(s.elf.name) || std::any_of(exportedClasses.begin(), exportedClasses.end(),
			                                            [&](const std::string& type) { return belongsTo(s.demangled, type); });
			if (!exported)
				others.push_back(&s);
		}
		EXPECT_TRUE(others.empty()) << others.size() << " exports beyond the entry points and the exported classes:"
		                            << listing(others);
	}

	TEST(PluginLibraryExports, NoDataButTheDescriptorAndTypeInformation)
	{
		// Data that other modules could read with dlsym: key material, tables, constants.
		std::vector<const Symbol*> data;
		const std::vector<Symbol> symbols = exports();
		for (const Symbol& s : symbols)
		{
			if (s.elf.type == STT_FUNC || s.elf.name == "velquariPluginDescriptor")
				continue;
			const bool typeInformation =
			    std::any_of(polymorphicClasses.begin(), polymorphicClasses.end(),
			                [&](const std::string& type) { return isTypeInformation(s.demangled, type); }) ||
			    std::any_of(qtClasses.begin(), qtClasses.end(),
			                [&](const std::string& type) { return s.demangled == type + "::staticMetaObject"; });
			if (!typeInformation)
				data.push_back(&s);
		}
		EXPECT_TRUE(data.empty()) << "exported data:" << listing(data);
	}

	TEST(PluginLibraryExports, EveryExportedClassIsThere)
	{
		const std::vector<Symbol> symbols = exports();
		const auto has = [&](const std::string& demangled) {
			return std::any_of(symbols.begin(), symbols.end(), [&](const Symbol& s) { return s.demangled == demangled; });
		};
		for (const std::string& type : exportedClasses)
			EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
			                        [&](const Symbol& s) { return startsWith(s.demangled, type + "::"); }))
			    << "no member of " << type;
		for (const std::string& type : polymorphicClasses)
		{
			EXPECT_TRUE(has("vtable for " + type)) << type;
			EXPECT_TRUE(has("typeinfo for " + type)) << type;
		}
		for (const std::string& type : qtClasses)
			EXPECT_TRUE(has(type + "::staticMetaObject")) << type;
		EXPECT_TRUE(has("Velquari::US::SingleImageStreamAlgorithmExecutorController::"
		                "SingleImageStreamAlgorithmExecutorController(Velquari::US::SingleImageStreamAlgorithmExecutor*)"));
		EXPECT_TRUE(has("Velquari::US::GPU::IqDemodulation::IqDemodulation()"));
		EXPECT_TRUE(has("Velquari::US::GPU::IqDemodulation::~IqDemodulation()"));
		EXPECT_TRUE(has("Velquari::US::GPU::IqDemodulation::IqDemodulation(Velquari::US::GPU::IqDemodulation&&)"));
		EXPECT_TRUE(has("Velquari::US::GPU::IqDemodulation::operator=(Velquari::US::GPU::IqDemodulation&&)"));
		EXPECT_TRUE(has("Velquari::US::IqDemodulation::IqDemodulation()"));
		EXPECT_TRUE(has("Velquari::US::IqDemodulation::~IqDemodulation()"));
		EXPECT_TRUE(has("Velquari::US::IqDemodulation::IqDemodulation(Velquari::US::IqDemodulation&&)"));
		EXPECT_TRUE(has("Velquari::US::IqDemodulation::operator=(Velquari::US::IqDemodulation&&)"));
		EXPECT_TRUE(has("Velquari::US::IqDemodulation::demodulate(Velquari::SharedImage const&, double, double, int, "
		                "double, int) const"));
	}
}
