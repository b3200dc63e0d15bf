"""The runner side of the recording client: record entry point, agent runner, run context,
runtime client, run log capture and code version probe."""
