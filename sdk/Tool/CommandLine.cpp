/*
 * Parses the tool's command line with CLI11 into a ParseResult holding one of four commands, the
 * plug-in path and that command's options. Parsing goes in three stages. CLI11 parses, then
 * leftover words are gathered and refused. For "run", collectSteps then turns the positional IDs
 * and "then" words into the chain and pairs each --config with its step by walking CLI11's parse
 * order. Every problem takes the same refusal path, and help returns CLI11's own exit code.
 */
#include "CommandLine.h"

#include "ToolError.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <iostream>
#include <vector>

namespace Velquari::Tool
{
	namespace
	{
		constexpr const char* kExitCodes =
		    "Exit codes: 0 success, 1 the algorithm failed or gave no valid pixel, 2 bad arguments, 3 a file\n"
		    "could not be read or written or a configuration was refused, 4 unknown algorithm or component id,\n"
		    "5 the algorithm does not accept the data, 6 the plug-in could not be loaded.\n"
		    "Log messages go to standard error. \"velquari COMMAND --help\" describes one command.";

		constexpr const char* kNoCommand = "no command given";
		constexpr const char* kUnknownCommand = "unknown command \"{}\"; the commands are algorithms, component, info and run";
		constexpr const char* kExtraArguments = "command \"{}\" does not take: {}";

		/// An option whose value lands in `target` when given.
		CLI::Option* addFileOption(CLI::App& command, const std::string& name, std::optional<std::string>& target,
		                           const std::string& description)
		{
			// The callback holds `target` by reference, so it must outlive parsing; the optional
			// stays empty unless the option is given.
			return command
			    .add_option_function<std::string>(
			        name, [&target](const std::string& value) { target = value; }, description)
			    ->type_name("FILE");
		}
	}

	namespace
	{
		constexpr const char* kThenFirst = "\"then\" must follow an algorithm id";
		constexpr const char* kThenLast = "\"then\" must be followed by an algorithm id";
		constexpr const char* kNoThen = "algorithms \"{}\" and \"{}\" must be joined by \"then\"";
		constexpr const char* kTwoConfigs = "algorithm {} of the chain (\"{}\") is given more than one --config";

		/// The chain of "run" from its positional words (IDs joined by "then") and its --config
		/// values, in the order they were given: each --config belongs to the ID before it (the
		/// first one when it comes before any). Returns the problem when the words form no chain.
		std::optional<std::string> collectSteps(const CLI::App& run, const CLI::Option* ids, const CLI::Option* configOption,
		                                        const std::vector<std::string>& words,
		                                        const std::vector<std::string>& configs, std::vector<RunStep>& steps)
		{
			// The words alternate ID, "then", ID: `expectId` flips to false after each ID and back
			// to true after each "then".
			bool expectId = true;
			for (const std::string& word : words)
			{
				if (word == "then")
				{
					// Checked before `expectId`, so "then A" reports kThenFirst, while "A then
					// then" reaches the second check and reports kThenLast.
					if (steps.empty())
						return std::string(kThenFirst);
					if (expectId)
						return std::string(kThenLast);
					expectId = true;
				}
				else
				{
					// Two IDs in a row, such as "A B", name both in the message.
					if (!expectId)
						return fmt::format(kNoThen, steps.back().id, word);
					steps.push_back({word, std::nullopt});
					expectId = false;
				}
			}
			// A chain must end on an ID: "A then" gives kThenLast, and no words at all give
			// kThenFirst.
			if (expectId)
				return std::string(steps.empty() ? kThenFirst : kThenLast);

			// CLI11 records the positional option once per word, and --config once per occurrence,
			// so this walk replays the line in the order it was given.
			std::size_t wordIndex = 0, configIndex = 0, step = 0, idsSeen = 0;
			for (const CLI::Option* option : run.parse_order())
			{
				if (option == ids)
				{
					// `step` moves on at each ID after the first; "then" words and the first ID
					// leave it alone. For "--config a.xml A then B --config b.xml", a.xml meets
					// step 0 (A) and b.xml meets step 1 (B).
					if (words[wordIndex++] != "then" && idsSeen++ > 0)
						++step;
				}
				else if (option == configOption)
				{
					std::optional<std::string>& config = steps[step].config;
					// A second --config for the same step is refused, with the step numbered from
					// 1.
					if (config)
						return fmt::format(kTwoConfigs, step + 1, steps[step].id);
					// `configs` holds the values in the order given, so the n-th --config seen
					// here takes the n-th value.
					config = configs[configIndex++];
				}
			}
			return std::nullopt;
		}
	}

	ParseResult parseCommandLine(int argc, char** argv, const std::string& defaultPlugin)
	{
		ParseResult result;
		Arguments& a = result.arguments;
		// Set before parsing, so it stays when --plugin is not given.
		a.plugin = defaultPlugin;

		CLI::App app("Loads a plug-in like the host application does and uses what it registers.", "velquari");
		app.footer(kExitCodes);
		// Exactly one command: a line without one, or with two, fails to parse.
		app.require_subcommand(1);
		// "--plugin" may follow the command as well.
		app.fallthrough();
		app.add_option("--plugin", a.plugin,
		               fmt::format("the plug-in library to load (default: {})", defaultPlugin.empty() ? "none" : defaultPlugin))
		    ->type_name("PATH");

		CLI::App* algorithms = app.add_subcommand(
		    "algorithms",
		    "without ID: list the registered algorithms (full id, menu path and flags, tab-separated); with ID:\n"
		    "list that algorithm's parameters (name, type, default, allowed values)");
		algorithms->add_option("ID", a.id, "full or short algorithm id, such as Quorvane.Beamforming or Beamforming");
		addFileOption(*algorithms, "--input", a.input,
		              "an image set (.qxf) to create the algorithm for, and to show its parameters' values for; "
		              "default: built-in example channel data");

		CLI::App* component = app.add_subcommand(
		    "component",
		    "create a data component, configure it from an XML file and print its configuration as XML; for a\n"
		    "FrameAcquisition also the configuration of every computed event");
		component->add_option("ID", a.id, "the data component id, such as FrameAcquisition")->required();
		addFileOption(*component, "--config", a.config, "configuration of the component (XML)");

		CLI::App* info = app.add_subcommand(
		    "info", "describe the image set in a .qxf file: kind, modality, images, data components");
		info->add_option("FILE", a.file, "the image set (.qxf)")->required();

		CLI::App* run = app.add_subcommand(
		    "run",
		    "run an algorithm, or a chain of algorithms joined by \"then\" (each applied to the output of the\n"
		    "one before), on an image set; write the last result as .qxf and, with --png, its first image as a\n"
		    "PNG. B-mode results (8-bit, or decibels from a step with a \"dynamicRange\") are drawn as they are,\n"
		    "in grey, in their true aspect ratio with lateral and depth axes in mm and a dB bar; other results\n"
		    "as decibels of the magnitude over 60 dB, one PNG pixel per pixel.\n"
		    "Example: velquari run Beamforming --config bf.xml then EnvelopeDetection --config env.xml\n"
		    "             then ScanConversionUltrafastImaging --input ch.qxf --output bmode.qxf --png bmode.png");
		std::vector<std::string> stepWords;
		std::vector<std::string> configs;
		CLI::Option* ids =
		    run->add_option("ID", stepWords,
		                    "full or short algorithm id, such as Quorvane.Beamforming or Beamforming; further\n"
		                    "algorithms follow as \"then ID\"")
		        ->required()
		        ->type_name("[then ID]");
		// With no extra arguments, each --config takes exactly one value, which keeps `configs`
		// aligned with the occurrences that collectSteps counts.
		CLI::Option* configOption =
		    run->add_option("--config", configs,
		                    "the parameters of the algorithm named before it, or of the first one when given\n"
		                    "before any (XML; \"velquari algorithms ID\" lists them); at most one per algorithm")
		        ->type_name("FILE")
		        ->allow_extra_args(false);
		addFileOption(*run, "--input", a.input, "the image set to process (.qxf)")->required();
		addFileOption(*run, "--output", a.output, "where to write the last result (.qxf)")->required();
		addFileOption(*run, "--png", a.png, "where to write the last result's first image as a PNG");

		// Arguments a command does not take are reported below, in the order given.
		app.allow_extras();
		for (CLI::App* command : {algorithms, component, info, run})
			command->allow_extras();

		// Each refusal prints the problem and a hint, and returns the result with BadArguments
		// set, so the arguments are not used.
		const auto refuse = [&](const std::string& message) {
			std::cerr << "velquari: " << message << "\n"
			          << "Run \"velquari --help\" for the commands, \"velquari COMMAND --help\" for one command.\n";
			result.exitCode = BadArguments;
			return result;
		};
		try
		{
			app.parse(argc, argv);
		}
		catch (const CLI::CallForHelp& e)
		{
			// CLI11 prints the requested help and returns its exit code for it.
			result.exitCode = app.exit(e, std::cout, std::cerr);
			return result;
		}
		catch (const CLI::ParseError& e)
		{
			// Once a command was recognised, the error concerns its arguments, and CLI11's own
			// message is shown.
			if (!app.get_subcommands().empty())
				return refuse(e.what());
			// No command: the first argument that is no option (nor the plug-in path) names none.
			for (int i = 1; i < argc; ++i)
			{
				const std::string arg = argv[i];
				// The word after "--plugin" is its path, not a command, so it is skipped: in
				// "--plugin lib.so foo", "foo" is reported as the unknown command.
				if (arg == "--plugin")
					++i;
				else if (arg.rfind("-", 0) != 0)
					return refuse(fmt::format(kUnknownCommand, arg));
			}
			return refuse(kNoCommand);
		}
		// A successful parse has exactly one command, so front() exists.
		CLI::App* command = app.get_subcommands().front();
		// The top level's extras come first, then the command's; any one of them refuses the whole
		// line.
		std::vector<std::string> extras = app.remaining();
		for (const std::string& extra : command->remaining())
			extras.push_back(extra);
		if (!extras.empty())
			return refuse(fmt::format(kExtraArguments, command->get_name(), fmt::join(extras, " ")));
		a.command = command->get_name();
		if (command == run)
		{
			std::optional<std::string> problem = collectSteps(*run, ids, configOption, stepWords, configs, a.steps);
			if (problem)
				return refuse(*problem);
		}
		return result;
	}
}
