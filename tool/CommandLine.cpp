/*
 * Parses the tool's command line with CLI11 into Arguments. Exactly one of seven commands is
 * required, and their options write into the fields of Arguments. Option functions set optional
 * fields only when an option is given. After the parse, the code checks what CLI11 cannot express:
 * leftover arguments, the "then" chain of run, the layout, and options that need one another.
 * Every refusal prints a message and a pointer to the help on standard error and returns
 * BadArguments; help returns CLI11's own exit code. "stream" and "gui" share the simulation
 * options and one layout text.
 */
#include "CommandLine.h"

#include "Messages.h"
#include "ToolError.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <cmath>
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
		constexpr const char* kUnknownCommand = "unknown command \"{}\"; the commands are algorithms, component, info, recover, run, stream and gui";
		constexpr const char* kExtraArguments = "command \"{}\" does not take: {}";

		/// An option whose value lands in `target` when given.
		CLI::Option* addFileOption(CLI::App& command, const std::string& name, std::optional<std::string>& target,
		                           const std::string& description)
		{
			// `target` is captured by reference, so it must outlive the parse; it stays empty
			// unless the option is given.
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
			// The first pass builds the steps and checks the grammar. For example, "then A" gives
			// kThenFirst, "A then then B" gives kThenLast and "A B" gives kNoThen.
			bool expectId = true;
			for (const std::string& word : words)
			{
				if (word == "then")
				{
					if (steps.empty())
						return std::string(kThenFirst);
					if (expectId)
						return std::string(kThenLast);
					expectId = true;
				}
				else
				{
					if (!expectId)
						return fmt::format(kNoThen, steps.back().id, word);
					steps.push_back({word, std::nullopt});
					expectId = false;
				}
			}
			// With no words at all, or a trailing "then", an id is still expected.
			if (expectId)
				return std::string(steps.empty() ? kThenFirst : kThenLast);

			// parse_order is taken to hold one entry for each ID word and each --config, in
			// command-line order. An id word other than the first moves to the next step, so a
			// --config before any id goes to step 0. For example, "A --config a then B --config b"
			// gives a to A and b to B.
			std::size_t wordIndex = 0, configIndex = 0, step = 0, idsSeen = 0;
			for (const CLI::Option* option : run.parse_order())
			{
				if (option == ids)
				{
					// "then" words advance the word index but never the step.
					if (words[wordIndex++] != "then" && idsSeen++ > 0)
						++step;
				}
				else if (option == configOption)
				{
					std::optional<std::string>& config = steps[step].config;
					// A second --config for the same step is refused, naming the step from 1.
					if (config)
						return fmt::format(kTwoConfigs, step + 1, steps[step].id);
					config = configs[configIndex++];
				}
			}
			return std::nullopt;
		}
	}

	namespace
	{
		constexpr const char* kLayoutNames[] = {"channels", "samples", "events"};
		/// A wait no run needs (a year), short enough to add to a clock reading without overflow.
		constexpr double kLongestTimeout = 365.0 * 24 * 3600;
		constexpr const char* kEveryWithoutPng = "--every needs --png FILE.png to name the frames' files";
		constexpr const char* kScreenshotWithoutFrames = "--screenshot needs --frames N to say when to take it";
		constexpr const char* kBadLayout =
		    "--layout: \"{}\" is no layout; give the axes of memory x, y and z as a permutation of "
		    "channels, samples and events, such as samples,channels,events";

		/// "channels,samples,events" and its permutations; the problem when `text` is none.
		std::string parseLayout(const std::string& text, std::array<int, 3>& layout)
		{
			// Parsed into locals, so `layout` is left untouched when the text is refused.
			std::array<int, 3> parsed{};
			std::array<bool, 3> seen{};
			std::size_t start = 0;
			for (int axis = 0; axis < 3; ++axis)
			{
				// The first two names end at a comma and the last runs to the end, so
				// "samples,channels,events" gives {1, 0, 2}, and a fourth name makes the last one
				// unknown.
				const std::size_t end = axis < 2 ? text.find(',', start) : text.size();
				if (end == std::string::npos)
					return fmt::format(kBadLayout, text);
				const std::string name = text.substr(start, end - start);
				int semantic = -1;
				for (int k = 0; k < 3; ++k)
					if (name == kLayoutNames[k])
						semantic = k;
				// An unknown name, or a repeated one such as "samples,samples,events", is refused.
				if (semantic < 0 || seen[std::size_t(semantic)])
					return fmt::format(kBadLayout, text);
				seen[std::size_t(semantic)] = true;
				parsed[std::size_t(axis)] = semantic;
				start = end + 1;
			}
			layout = parsed;
			return {};
		}

		/// Finite numbers above (or, with `zeroAllowed`, at least) 0; NaN and infinities read as
		/// numbers, so ranges alone do not keep them out.
		CLI::Validator finiteNumber(bool zeroAllowed)
		{
			return CLI::Validator(
			    [zeroAllowed](std::string& text) -> std::string {
				    double value = 0;
				    // Text that does not read as a number, negative values and, without
				    // zeroAllowed, 0 all fail with the same message.
				    if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) || value < 0 ||
				        (value == 0 && !zeroAllowed))
					    return fmt::format("\"{}\" is no {} finite number", text, zeroAllowed ? "non-negative" : "positive");
				    return {};
			    },
			    "");
		}

		/// Whole numbers only: a range check alone says a text such as "abc" or "1.5" is out of
		/// its range. Goes before the range's own check.
		CLI::Validator wholeNumber()
		{
			return CLI::Validator(
			    [](std::string& text) -> std::string {
				    long long value = 0;
				    // Reading as a long long refuses both "1.5" and "abc", so the range check that
				    // follows sees only whole numbers.
				    if (!CLI::detail::lexical_cast(text, value))
					    return fmt::format(Messages::notWholeNumber, text);
				    return {};
			    },
			    "");
		}

		/// Seconds up to a year; with `finiteNumber(false)` before it, which keeps out 0 and below.
		/// Its help shows the range the two allow together.
		CLI::Validator secondsUpToAYear()
		{
			return CLI::Validator(
			    [](std::string& text) -> std::string {
				    double value = 0;
				    // Text that does not read as a number passes here, because finiteNumber,
				    // checked before, already refuses it; the limit is 31536000 s.
				    if (CLI::detail::lexical_cast(text, value) && value > kLongestTimeout)
					    return fmt::format(Messages::timeoutTooLong, text, kLongestTimeout);
				    return {};
			    },
			    fmt::format("FLOAT in (0 - {}]", kLongestTimeout));
		}

		/// What the simulated stream simulates: the options "stream" and "gui" share.
		void addSimulationOptions(CLI::App& command, StreamOptions& s, std::string& layoutText)
		{
			// A positional argument, so it is set only when a sequence path is given.
			command.add_option_function<std::string>(
			    "SEQUENCE", [&s](const std::string& v) { s.sequence = v; },
			    "an acquisition sequence to simulate (XML, as AcquisitionSequence saves it); the chain\n"
			    "images its first frame acquisition");
			command.add_option("--phantom", s.phantom, "point: one scatterer at (0, 10) mm; grid: 66 scatterers 5 mm apart")
			    ->check(CLI::IsMember({"point", "grid"}))
			    ->type_name("point|grid");
			command
			    .add_option_function<double>(
			        "--noise", [&s](double v) { s.noise = v; }, "standard deviation of the noise (default 0.5)")
			    ->check(finiteNumber(true))
			    ->type_name("SIGMA");
			command.add_option("--echo-simulator", s.echoSimulator,
			                   "simple: one delayed pulse per scatterer and transmit element (default); simus:\n"
			                   "SIMUS through Python (needs pymust; falls back to simple echoes without it)")
			    ->check(CLI::IsMember({"simple", "simus"}))
			    ->type_name("simple|simus");
			command
			    .add_option_function<double>(
			        "--simus-time-limit", [&s](double v) { s.simusTimeLimit = v; },
			        "seconds a SIMUS simulation may run before it is interrupted and the stream falls\n"
			        "back to simple echoes (default 180)")
			    ->check(finiteNumber(false))
			    ->type_name("S");
			command.add_option("--pixel-type", s.pixelType, "samples of the channel data (default int16)")
			    ->check(CLI::IsMember({"int16", "float"}))
			    ->type_name("int16|float");
			command.add_option("--layout", layoutText, "what memory x, y and z hold (default channels,samples,events)")
			    ->type_name("AXES");
			command
			    .add_option_function<double>(
			        "--rate", [&s](double v) { s.rate = v; }, "frames per second the stream emits (default 30)")
			    ->check(finiteNumber(false))
			    ->type_name("HZ");
			command
			    .add_option_function<int>(
			        "--rows", [&s](int v) { s.rows = v; },
			        "beamformed rows (default: from the depth and the pulse frequency, an eighth of a\n"
			        "wavelength apart or finer, at least 1024). Scan conversion makes pixels as fine as the\n"
			        "rows and takes at most 256 of them per beamformed pixel: the 40 mm frame of the built-in\n"
			        "sequence takes up to 12755 rows, shallower or wider frames fewer; more are refused\n"
			        "before the stream starts, naming the most the frame takes")
			    ->check(wholeNumber())
			    ->check(CLI::Range(2, 65536))
			    ->type_name("N");
		}

		/// "--frames N": scan-converted frames to run.
		CLI::Option* addFramesOption(CLI::App& command, StreamOptions& s, const std::string& description)
		{
			return command.add_option_function<int>("--frames", [&s](int v) { s.frames = v; }, description)
			    ->check(wholeNumber())
			    ->check(CLI::Range(1, 1000000))
			    ->type_name("N");
		}

		/// The arguments neither the tool nor its command took, in the order given.
		std::vector<std::string> extraArguments(const CLI::App& app)
		{
			// The leftovers of the tool itself come first, then those of the command given.
			std::vector<std::string> extras = app.remaining();
			// Assumes a command was parsed; both callers check this, or parse successfully with a
			// command required, before calling.
			for (const std::string& extra : app.get_subcommands().front()->remaining())
				extras.push_back(extra);
			return extras;
		}

		/// The "stream" command and its options.
		CLI::App* addStreamCommand(CLI::App& app, Arguments& a, std::string& layoutText)
		{
			StreamOptions& s = a.stream;
			CLI::App* stream = app.add_subcommand(
			    "stream",
			    "run a live stream of simulated channel data through beamforming, envelope detection and scan\n"
			    "conversion, each on a stream executor of its own; show the progress and the frame rate on\n"
			    "standard error and write the last scan-converted frame (or every k-th) as a B-mode figure.\n"
			    "Without SEQUENCE: 11 plane waves over 0.3 rad from a linear array of 128 elements 0.3 mm apart,\n"
			    "5 MHz, 40 mm deep.\n"
			    "Example: velquari stream --frames 50 --png bmode.png --record channels.qxf");
			CLI::Option* frames = addFramesOption(*stream, s, "scan-converted frames to run (default 20)");
			stream->add_option_function<double>(
			    "--duration", [&s](double v) { s.duration = v; }, "seconds to run, in place of --frames")
			    ->check(finiteNumber(false))
			    ->type_name("S")
			    ->excludes(frames);
			stream->add_option_function<double>(
			          "--timeout", [&s](double v) { s.timeout = v; },
			          "longest wait in seconds for a frame out of the chain, the first one included (default 60)")
			    ->check(finiteNumber(false))
			    ->check(secondsUpToAYear())
			    ->type_name("S");
			addFileOption(*stream, "--png", a.png, "where to write the last frame as a B-mode figure (PNG)");
			stream->add_option("--every", s.every,
			                   "write every k-th frame instead, as FILE-000012.png (frame 12: six digits) beside the --png file")
			    ->check(wholeNumber())
			    ->check(CLI::Range(1, 1000000))
			    ->type_name("K");
			addFileOption(*stream, "--record", s.record,
			              "save every channel-data frame the stream emits, with its acquisition (.qxf), as it comes;\n"
			              "Ctrl-C, SIGTERM, SIGHUP or SIGQUIT ends the run and keeps every frame recorded so far, as\n"
			              "does a disk that fills (the run then fails and says how many frames the file keeps); a file\n"
			              "left unfinished (FILE.partial: the tool was killed) is finished by \"velquari recover\"");
			// The layout text is shared with gui; only one command is parsed, so only one of them
			// fills it.
			addSimulationOptions(*stream, s, layoutText);
			return stream;
		}

		/// The "gui" command and its options.
		CLI::App* addGuiCommand(CLI::App& app, Arguments& a, std::string& layoutText)
		{
			CLI::App* gui = app.add_subcommand(
			    "gui",
			    "the live chain of \"stream\" in a window: the simulated stream's panel (frame rate, amplitudes,\n"
			    "simulator, phantom, layout, pixel type, the acquisition sequence with its frame-acquisition and\n"
			    "transducer editors, start and stop), a panel per stream executor (beamforming, envelope\n"
			    "detection, scan conversion; each shows its algorithm's parameters once it runs) and the latest\n"
			    "scan-converted frame as a B-mode figure with lateral and depth axes in mm. Runs until the window\n"
			    "is closed; on Qt's offscreen platform where there is no display.\n"
			    "Example: velquari gui --frames 20 --screenshot gui.png");
			addFramesOption(*gui, a.stream, "end after N scan-converted frames instead");
			addFileOption(*gui, "--screenshot", a.screenshot, "with --frames: save the window then (PNG)");
			addSimulationOptions(*gui, a.stream, layoutText);
			return gui;
		}
	}

	ParseResult parseCommandLine(int argc, char** argv, const std::string& defaultPlugin)
	{
		ParseResult result;
		Arguments& a = result.arguments;
		a.plugin = defaultPlugin;

		CLI::App app("Loads a plug-in like the host application does and uses what it registers.", "velquari");
		app.footer(kExitCodes);
		// Exactly one command, so get_subcommands().front() exists after a successful parse.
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
		              "default: built-in stand-in data (example channel data, it beamformed, or a simulated stream)");

		CLI::App* component = app.add_subcommand(
		    "component",
		    "create a data component, configure it from an XML file and print its configuration as XML; for a\n"
		    "FrameAcquisition also the configuration of every computed event");
		component->add_option("ID", a.id, "the data component id, such as FrameAcquisition")->required();
		addFileOption(*component, "--config", a.config, "configuration of the component (XML)");

		CLI::App* info = app.add_subcommand(
		    "info", "describe the image set in a .qxf file: kind, modality, images, data components");
		info->add_option("FILE", a.file, "the image set (.qxf)")->required();

		CLI::App* recover = app.add_subcommand(
		    "recover",
		    "finish a recording that was left unfinished (FILE.partial: the tool was killed, or the disk had no\n"
		    "room for its header), in place: it then holds every frame whose samples were written whole");
		recover->add_option("FILE", a.file, "the unfinished recording")->required();
		addFileOption(*recover, "--output", a.output,
		              "where to put the finished file (default: FILE without \".partial\"); never replaced");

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
		CLI::Option* configOption =
		    run->add_option("--config", configs,
		                    "the parameters of the algorithm named before it, or of the first one when given\n"
		                    "before any (XML; \"velquari algorithms ID\" lists them); at most one per algorithm")
		        ->type_name("FILE")
		        ->allow_extra_args(false);
		addFileOption(*run, "--input", a.input, "the image set to process (.qxf)")->required();
		addFileOption(*run, "--output", a.output, "where to write the last result (.qxf)")->required();
		addFileOption(*run, "--png", a.png, "where to write the last result's first image as a PNG");

		std::string layoutText;
		CLI::App* stream = addStreamCommand(app, a, layoutText);
		CLI::App* gui = addGuiCommand(app, a, layoutText);

		// Arguments a command does not take are reported below, in the order given.
		app.allow_extras();
		// Unknown arguments are kept instead of refused during the parse, so that they can be
		// reported afterwards in the order given.
		for (CLI::App* command : {algorithms, component, info, recover, run, stream, gui})
			command->allow_extras();

		// Prints the message, marks the result as bad arguments and returns it, so each caller can
		// return its value directly.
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
			// CLI11 prints the help and gives the exit code for it.
			result.exitCode = app.exit(e, std::cout, std::cerr);
			return result;
		}
		catch (const CLI::ParseError& e)
		{
			if (!app.get_subcommands().empty())
			{
				// A misspelt option leaves the one meant missing: the word not understood says more.
				const std::vector<std::string> extras = extraArguments(app);
				// A required option missing while extra words are left usually means a misspelt
				// option, so the extra words are reported.
				if (dynamic_cast<const CLI::RequiredError*>(&e) && !extras.empty())
					return refuse(fmt::format(kExtraArguments, app.get_subcommands().front()->get_name(),
					                          fmt::join(extras, " ")));
				return refuse(e.what());
			}
			// No command: the first argument that is no option (nor the plug-in path) names none.
			for (int i = 1; i < argc; ++i)
			{
				const std::string arg = argv[i];
				if (arg == "--plugin")
					++i;
				else if (arg.rfind("-", 0) != 0)
					return refuse(fmt::format(kUnknownCommand, arg));
			}
			return refuse(kNoCommand);
		}
		CLI::App* command = app.get_subcommands().front();
		const std::vector<std::string> extras = extraArguments(app);
		if (!extras.empty())
			return refuse(fmt::format(kExtraArguments, command->get_name(), fmt::join(extras, " ")));
		a.command = command->get_name();
		if (command == run)
		{
			// The chain is built only for run, the one command with "then" and per-step configs.
			std::optional<std::string> problem = collectSteps(*run, ids, configOption, stepWords, configs, a.steps);
			if (problem)
				return refuse(*problem);
		}
		if (command == stream || command == gui)
		{
			// Given, even empty: an empty layout is no layout, not the default.
			if (command->count("--layout") > 0)
			{
				const std::string problem = parseLayout(layoutText, a.stream.layout);
				if (!problem.empty())
					return refuse(problem);
			}
			// Every takes frame numbers for the file names from the --png path, so it is refused
			// without one.
			if (a.stream.every > 0 && !a.png)
				return refuse(kEveryWithoutPng);
			// The screenshot is taken when the frame count is reached, so without --frames it
			// would never be taken.
			if (a.screenshot && !a.stream.frames)
				return refuse(kScreenshotWithoutFrames);
		}
		return result;
	}
}
