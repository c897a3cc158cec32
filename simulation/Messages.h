/*
 * Fixed text of the simulated stream's log and error messages, each a constexpr C string. Those
 * with {} fields are fmt format strings, and the caller supplies one argument per field in order.
 * The short clauses near the end fill the last field of the cache-folder message.
 */
#pragma once

// Fixed messages of the simulated stream (category "SimulatedChannelDataStream"), as fmt format strings.
namespace Velquari::US::Simulation::messages
{
	/// The log category of the stream and of its parts.
	constexpr const char* logCategory = "SimulatedChannelDataStream";

	constexpr const char* noFrameAcquisition = "AcquisitionSequence must contain at least one FrameAcquisition";
	// One field: the index or name of the acquisition that has no events.
	constexpr const char* noEvents = "FrameAcquisition {} has no events";
	constexpr const char* inconsistentEvents = "FrameAcquisition has inconsistencies among the events";
	constexpr const char* simusFailed = "SIMUS simulation failed, falling back to simple echos";
	// Two fields, in order: the receive sampling frequency, then the pulse frequency.
	constexpr const char* invalidFrequencies =
	    "Invalid frequency configuration: receiveSamplingFrequency {}, pulseFrequency {}";

	// The first field is the refused rate and the second is the rate kept.
	constexpr const char* invalidFrameRate = "Target frame rate {} is not a number above 0; keeping {} frames per second";
	constexpr const char* unsupportedPixelType =
	    "Pixel type {} cannot hold simulated channel data (integer and float types can); keeping {}";
	// Seven fields: the acquisition, the three received extents, the received channel count, the
	// expected channels, then the expected events.
	constexpr const char* simusEchoShape =
	    "SIMUS echoes of FrameAcquisition {} have {} x {} x {} samples with {} channels; expected {} channels x any "
	    "samples x {} events with 1 channel";
	// Three fields: the acquisition, the pulse locations it needs, then the count the stream
	// builds.
	constexpr const char* tooManyEchoPulses =
	    "FrameAcquisition {} needs {} echo pulse locations, more than the {} the stream builds: it gets no simple echos";
	constexpr const char* simusStarted =
	    "SIMUS simulation of {} events and {} scatterers started (time limit {} s)";
	// {:.1f} prints seconds with one decimal, so 12.345 prints as 12.3.
	constexpr const char* simusTook = "SIMUS simulation took {:.1f} s";
	constexpr const char* simusTimedOut = "SIMUS simulation did not end within its time limit of {} s and was interrupted";
	// These two begin in lower case and end without a full stop, so they read as clauses rather
	// than sentences.
	constexpr const char* simusInterruption = "the SIMUS simulation exceeded its time limit of {} s";
	constexpr const char* simusStartUpInterruption = "the start of SIMUS exceeded its time limit of {} s";
	constexpr const char* simusImportTimedOut =
	    "Python interpreter could not import {} within the SIMUS time limit of {} s; the import was interrupted";
	constexpr const char* simusScriptTimedOut =
	    "Python interpreter could not execute the script within the SIMUS time limit of {} s; it was interrupted";
	constexpr const char* simusStillRunning =
	    "An interrupted SIMUS simulation has not ended yet; no other simulation starts until it does";
	constexpr const char* simusNotFinite =
	    "SIMUS echoes hold values that are not finite numbers (NaN or infinite); they are not used";
	constexpr const char* simusAnswerRefused = "SIMUS answered in a form that is not used: {}";
	// Nine fields: four give what the script returned (three extents and the pixel type), then its
	// channels, the expected channels, the events and the float pixel type.
	constexpr const char* simusResultShape =
	    "The SIMUS script returned {} x {} x {} samples of pixel type {} with {} channels; expected {} channels x "
	    "any samples x {} events of pixel type {} (float) with 1 channel";
	constexpr const char* simusCacheNotWritable =
	    "SIMUS results cannot be stored in the cache folder {} (read-only or full?); simulations are not cached";
	// The second field takes one of the reasons below.
	constexpr const char* simusCacheNotUsed =
	    "The SIMUS cache folder {} is not used: {}; simulations are not cached";
	constexpr const char* cacheFolderIsALink = "it is a symbolic link";
	constexpr const char* cacheFolderNotAFolder = "it is not a folder";
	constexpr const char* cacheFolderOwner = "it belongs to user {} instead of {}";
	// {:04o} prints the mode as four octal digits, so 511 prints as 0777.
	constexpr const char* cacheFolderWritable = "others may write to it (mode {:04o})";
	constexpr const char* cacheFolderNotOpened = "it cannot be opened ({})";
	constexpr const char* invalidSimusTimeLimit =
	    "SIMUS time limit {} is not a number of seconds above 0; keeping {} s";
	// Three fields: the refused type, the reason, then the type kept.
	constexpr const char* pixelTypeOverBudget = "Pixel type {} is refused for the sequence: {}; keeping pixel type {}";
	constexpr const char* phantomOverBudget = "Phantom type {} is refused for the sequence: {}; keeping phantom type {}";
	constexpr const char* frameFailed = "Building the simulated frames failed: {}";
	constexpr const char* emissionFailed = "A receiver of the simulated frames failed: {}";
}
