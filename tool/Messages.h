#pragma once

// The host tool's fixed messages, in one place (fmt format strings).
namespace Velquari::Tool::Messages
{
	/// An option's value that is no whole number, where one is wanted.
	inline constexpr const char* notWholeNumber = "\"{}\" is not a whole number";
	/// An option's value above the longest wait; the text given and the limit in seconds.
	inline constexpr const char* timeoutTooLong = "{} s is longer than the longest wait, {} s (a year)";

	inline constexpr const char* pluginLoad = "cannot load the plug-in: {}";
	inline constexpr const char* pluginMissing = "\"{}\" does not exist";
	inline constexpr const char* pluginIsFolder = "\"{}\" is a folder";
	inline constexpr const char* pluginIsFifo = "\"{}\" is a FIFO, not a shared library";
	inline constexpr const char* pluginNoLibrary = "\"{}\" is no shared library (it has no ELF header)";
	inline constexpr const char* pluginInit = "the plug-in \"{}\" failed to initialise (init returned {})";
	inline constexpr const char* pluginInitThrew = "the plug-in \"{}\" failed to initialise: {}";
	inline constexpr const char* noDefaultPlugin = "no plug-in to load: give one with --plugin PATH";

	inline constexpr const char* readSet = "cannot read the image set \"{}\": {}";
	inline constexpr const char* readConfig = "cannot read the configuration \"{}\": {}";
	inline constexpr const char* readSequence = "cannot read the sequence \"{}\": {}";
	/// An XML input that is a FIFO nothing was written to yet.
	inline constexpr const char* waitingForWriter =
	    "[velquari] \"{}\" is a FIFO that nothing was written to yet: waiting for a writer (Ctrl-C stops)\n";
	inline constexpr const char* fifoNoWriter = "it is a FIFO and its writer wrote nothing";
	inline constexpr const char* configRefused =
	    "the configuration \"{}\" was not accepted by {} (see the log above)";
	inline constexpr const char* configThrew = "the configuration \"{}\" was not accepted by {}: {}";
	inline constexpr const char* configValues = "the configuration \"{}\" was not accepted by {}:{}";
	inline constexpr const char* valueUnreadable = "\n  {}: \"{}\" does not read as {}; allowed: {}";
	inline constexpr const char* valueOutOfRange = "\n  {}: {} is outside the allowed range: {}";
	/// A configuration whose root element bears the name of another algorithm.
	inline constexpr const char* configOfAnother =
	    "the configuration \"{}\" is named \"{}\", a configuration of {}, not of {}: give each algorithm its own "
	    "(\"velquari algorithms {}\" lists its parameters)";
	/// A configuration none of whose keys and blocks the algorithm reads.
	inline constexpr const char* configOfNone =
	    "the configuration \"{}\" sets nothing that {} reads: is it another algorithm's? (\"velquari algorithms "
	    "{}\" lists its parameters)";
	inline constexpr const char* unknownKey =
	    "the configuration \"{}\" sets \"{}\", which is no parameter of {}; it is ignored";
	inline constexpr const char* unknownBlock =
	    "the configuration \"{}\" has a block \"{}\", which {} does not read; it is ignored";
	inline constexpr const char* sameFile =
	    "{} \"{}\" and {} \"{}\" are the same file: an output must not replace an input or another output";
	inline constexpr const char* writeSet = "cannot write the image set \"{}\": {}";
	inline constexpr const char* folderNotWritable = "the folder \"{}\" is not writable ({})";
	inline constexpr const char* writePng = "cannot write the PNG image \"{}\": {}";
	inline constexpr const char* recordNeedsFile =
	    "a recording is written as the frames come and needs a regular file or a new path, not a {}";
	/// A recording whose disk filled: the frames before are kept.
	inline constexpr const char* recordingCut =
	    "cannot write the image set \"{}\": {}; it keeps the {} frames recorded before";
	/// A recording whose header could not be written: the file stays unfinished, to be finished later.
	inline constexpr const char* recordingUnfinished =
	    "cannot write the image set \"{}\": {}; the {} frames recorded are kept unfinished in \"{}\": "
	    "\"velquari recover {}\" finishes it once the disk has room";
	/// A recording's file is being finished (its header written).
	inline constexpr const char* finishingRecording = "[stream] finishing the recording of {} frames\n";
	/// Another error than the one that ends the tool, said before it.
	inline constexpr const char* alsoFailed = "velquari: {}\n";
	/// What info says of an unfinished recording.
	inline constexpr const char* unfinishedRecording =
	    "{}: an unfinished recording (it ended before its header was written): \"velquari recover {}\" finishes it";
	/// What info says of a recording still being written: "being recorded by process N".
	inline constexpr const char* recordingInProgress =
	    "{}: an unfinished recording {}; it is finished when that recording ends";
	inline constexpr const char* recoverSet = "cannot finish the recording \"{}\": {}";
	inline constexpr const char* recoverNeedsOutput =
	    "\"{}\" does not end in \".partial\": name the finished file with --output";
	/// recover given a complete image file that is no recording's: it is left where it is.
	inline constexpr const char* recoverFinished =
	    "\"{}\" is a finished image file: there is nothing to recover (\"velquari info {}\" reads it)";
	inline constexpr const char* recovered = "wrote {} ({} frames)\n";
	inline constexpr const char* characterDevice = "character device";
	inline constexpr const char* fifo = "FIFO";

	inline constexpr const char* unknownComponent =
	    "unknown data component \"{}\"; the registered components are: {}";
	inline constexpr const char* componentNotCreated = "the creator of data component \"{}\" made nothing";
	inline constexpr const char* unknownAlgorithm =
	    "unknown algorithm \"{}\"; run \"velquari algorithms\" for the list";
	inline constexpr const char* ambiguousAlgorithm = "algorithm id \"{}\" is ambiguous: {}";
	inline constexpr const char* incompatibleData =
	    "algorithm \"{}\" does not accept the data in \"{}\" (image set of kind {}, modality {}, {} image(s))";
	/// Follows `incompatibleData` for a step that takes channel data, given other data.
	inline constexpr const char* takesChannelData =
	    "; it takes channel data: an image set of modality 4 with a FrameAcquisition and a ChannelDataLayout (on "
	    "the set, for all its images); sdk/Lib/ImageFileFormat.md shows how tools/qxf.py makes one from a numpy "
	    "array";
	inline constexpr const char* creationFailed = "algorithm \"{}\" could not be created; see the log above";
	inline constexpr const char* algorithmThrew = "algorithm \"{}\" failed: {}";
	inline constexpr const char* algorithmFailed =
	    "algorithm \"{}\" failed with status {}; see the log above for the reason";
	inline constexpr const char* noOutput = "algorithm \"{}\" produced no image set";
	inline constexpr const char* emptyOutput = "algorithm \"{}\" produced an image set without images";
	inline constexpr const char* noValidPixel =
	    "algorithm \"{}\" produced image {} of {} without a single valid pixel (all NaN or masked); nothing written";
	inline constexpr const char* noExampleFor =
	    "algorithm \"{}\" accepts none of the built-in stand-in data; give the data it is for with --input FILE";
	inline constexpr const char* parametersOf = "parameters of {} for {} (name, type, default, allowed values{}):\n";
	inline constexpr const char* exampleData = "the built-in example channel data";
	inline constexpr const char* noInputData = "no input data";
	inline constexpr const char* exampleBeamformed = "the built-in example channel data, beamformed";
	inline constexpr const char* simulatedStream = "a simulated channel-data stream";
	inline constexpr const char* streamSettingsOf =
	    "{} has no parameters of its own; the stream it makes has these settings (name, default; a block holds "
	    "settings of its own):\n";
	inline constexpr const char* noParameters = "{} has no parameters\n";
	/// What an algorithm of a chain is given, in place of a file name.
	inline constexpr const char* stepOutput = "the output of step {} ({})";
	inline constexpr const char* noOpenGl = "running without an OpenGL context: {}";

	inline constexpr const char* written = "wrote {}\n";

	inline constexpr const char* noSequence =
	    "the sequence \"{}\" configures no acquisition sequence: it needs a \"frameAcquisitions\" block with at "
	    "least one frame acquisition whose events can be computed, and an \"eventOrder\" block (\"acquisitionIndex\", "
	    "\"eventIndex\") for every event fired, each event of every acquisition the same number of times";
	inline constexpr const char* sequenceRefused = "the sequence \"{}\" was refused: {}";
	inline constexpr const char* sequenceNotStreamable = "the sequence \"{}\" cannot be streamed: {}";
	inline constexpr const char* rowsBeyondOpenGl =
	    "--rows: {} is beyond this machine's OpenGL limit of {} pixels per side (the beamformer's sampling position "
	    "map is an OpenGL image of the beamformed size): give at most {}";
	/// Rows that make the stream's scan conversion exceed its output pixels per beamformed pixel.
	inline constexpr const char* rowsBeyondScanConversion =
	    "--rows: {} is more than the stream's frame geometry allows for scan conversion (at most {} output pixels per "
	    "beamformed pixel): give at most {}";
	inline constexpr const char* builtInSequence = "built in";
	inline constexpr const char* noStream = "algorithm \"{}\" handed over no image stream";
	inline constexpr const char* noFrameOut =
	    "no frame came out of the chain within {} s ({} channel-data frames emitted{}); see the log above";
	inline constexpr const char* failsFirstFrame = "the chain failed before its first frame came out: {}";
	inline constexpr const char* failsEveryFrame =
	    "the chain fails on every frame (the same error {} times in a row, no frame out meanwhile): {}";
	inline constexpr const char* interrupted = "[stream] {} after {} frames: stopping\n";
	/// A recording stopped before its first frame: the file it was to be is neither made nor replaced.
	inline constexpr const char* nothingRecorded = "[stream] no frame was recorded: \"{}\" is left as it was\n";
	inline constexpr const char* stoppedBeforeFrames =
	    "stopped by {} before any frame came out of the chain ({} channel-data frames emitted)";
	inline constexpr const char* runInterrupted = "[run] {} after {} of {} frames: stopping; the output is left as it was\n";
	inline constexpr const char* streamProgress = "[stream] {} frames out ({} emitted), {:.1f} frames/s\n";
	inline constexpr const char* guiSummary = "[gui] {} frames out of the chain\n";
	inline constexpr const char* guiWindowShown = "[gui] window shown\n";
	/// A status the window shows while it does not answer, also on standard error.
	inline constexpr const char* guiStatus = "[gui] {}\n";
	/// The window's status while the panel runs SIMUS (it does not answer meanwhile).
	inline constexpr const char* guiSimusRunning = "SIMUS simulation running (at most {} s)...";
	inline constexpr const char* streamSummary =
	    "[stream] {} frames in {:.2f} s (the first after {:.2f} s): {:.2f} frames/s out of the chain; the stream "
	    "emitted {} ({:.2f}/s)\n";
}
