// Connects the core to the subsystems built into this program.
#pragma once

// Fills core_hooks() once at start-up, before any command runs.
void wire_core_hooks();
