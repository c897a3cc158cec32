/*
 * The tool's fixed user-facing messages as fmt format strings, grouped by stage: argument parsing,
 * plug-in loading, reading and writing files, finding components and algorithms, and running them.
 * Each {} is filled positionally by fmt::format, so a caller must pass its arguments in the order
 * the placeholders appear; changing a string's placeholders means changing every format call that
 * uses it.
 */
#pragma once

// The host tool's fixed messages, in one place (fmt format strings).
namespace Velquari::Tool::Messages
{
	inline constexpr const char* missingCommand = "no command given";
	inline constexpr const char* unknownCommand = "unknown command \"{}\"";
	inline constexpr const char* missingValue = "option {} needs a value";
	inline constexpr const char* repeatedOption = "option {} is given more than once";
	inline constexpr const char* unknownOption = "command \"{}\" has no option {}";
	inline constexpr const char* missingOption = "command \"{}\" needs {}";
	// Filled with the command, a description of what it takes, and the number of positional
	// arguments actually given.
	inline constexpr const char* positionalCount = "command \"{}\" takes {}, got {} argument(s)";

	inline constexpr const char* pluginLoad = "cannot load the plug-in: {}";
	inline constexpr const char* pluginInit = "the plug-in \"{}\" failed to initialise (init returned {})";
	inline constexpr const char* pluginInitThrew = "the plug-in \"{}\" failed to initialise: {}";
	inline constexpr const char* noDefaultPlugin = "no plug-in to load: give one with --plugin PATH";

	inline constexpr const char* readSet = "cannot read the image set \"{}\": {}";
	inline constexpr const char* readConfig = "cannot read the configuration \"{}\": {}";
	// Used when configure() returned normally but logged errors, so the reason is only in the log;
	// configThrew carries the exception's text instead.
	inline constexpr const char* configRefused =
	    "the configuration \"{}\" was not accepted by {} (see the log above)";
	inline constexpr const char* configThrew = "the configuration \"{}\" was not accepted by {}: {}";
	inline constexpr const char* writeSet = "cannot write the image set \"{}\": {}";
	inline constexpr const char* writePng = "cannot write the PNG image \"{}\": {}";

	inline constexpr const char* unknownComponent =
	    "unknown data component \"{}\"; the registered components are: {}";
	inline constexpr const char* componentNotCreated = "the creator of data component \"{}\" made nothing";
	inline constexpr const char* unknownAlgorithm =
	    "unknown algorithm \"{}\"; run \"velquari algorithms\" for the list";
	inline constexpr const char* ambiguousAlgorithm = "algorithm id \"{}\" is ambiguous: {}";
	// Five placeholders in order: algorithm id, file path, kind, modality and image count.
	inline constexpr const char* incompatibleData =
	    "algorithm \"{}\" does not accept the data in \"{}\" (image set of kind {}, modality {}, {} image(s))";
	inline constexpr const char* creationFailed = "algorithm \"{}\" could not be created; see the log above";
	inline constexpr const char* algorithmThrew = "algorithm \"{}\" failed: {}";
	// The status is the algorithm's numeric status, and the reason itself is left to the log.
	inline constexpr const char* algorithmFailed =
	    "algorithm \"{}\" failed with status {}; see the log above for the reason";
	inline constexpr const char* noOutput = "algorithm \"{}\" produced no image set";
	inline constexpr const char* emptyOutput = "algorithm \"{}\" produced an image set without images";
	inline constexpr const char* noOpenGl = "running without an OpenGL context: {}";

	// The only message here that carries its own newline.
	inline constexpr const char* written = "wrote {}\n";
}
