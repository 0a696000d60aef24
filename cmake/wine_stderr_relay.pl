#!/usr/bin/perl
# Runs the command given (Wine with a Windows program) with its standard error through a pipe of
# this script's own, copied to this script's standard error, and ends when the command has ended
# and everything it wrote has been copied, not when the last writer of the pipe is gone.
#
# Why: under Wine, a process killed at the moment it was starting another (a console program's
# start-up launches a console host) can leave that other one half-made, stuck in Wine's loader for
# ever; it holds the Unix standard error it inherited, so whoever reads that stream to its end
# (ctest reading a test's output, a pipe to tee) would wait for ever too.  wine-run uses this
# script only when its standard error is a pipe: a terminal or a file has nobody waiting for the
# end.
use strict;
use warnings;
use Errno qw(EAGAIN EINTR EWOULDBLOCK);
use Fcntl qw(F_GETFL F_SETFL O_NONBLOCK);
use POSIX qw(WNOHANG);

pipe(my $reader, my $writer) or die "wine-run: pipe: $!\n";
my $pid = fork();
die "wine-run: fork: $!\n" unless defined $pid;
if ($pid == 0) {
  close $reader;
  open(STDERR, '>&', $writer) or die "wine-run: stderr: $!\n";
  close $writer;
  exec { $ARGV[0] } @ARGV or die "wine-run: cannot run $ARGV[0]: $!\n";
}
close $writer;

# A terminal's interrupt reaches the command too, which decides what it means; a termination
# sent to this script alone is passed on.
$SIG{INT} = $SIG{QUIT} = 'IGNORE';
$SIG{$_} = sub { kill $_[0], $pid } for qw(TERM HUP);

my $flags = fcntl($reader, F_GETFL, 0) or die "wine-run: fcntl: $!\n";
fcntl($reader, F_SETFL, $flags | O_NONBLOCK) or die "wine-run: fcntl: $!\n";
binmode STDERR;

# Copies what the pipe holds now; false once every writer is gone.
sub copy_available {
  for (;;) {
    my $got = sysread($reader, my $bytes, 65536);
    if (!defined $got) {
      return 1 if $! == EAGAIN || $! == EWOULDBLOCK;
      next if $! == EINTR;
      return 0;
    }
    return 0 if $got == 0;
    my $done = 0;
    while ($done < $got) {
      my $wrote = syswrite(STDERR, $bytes, $got - $done, $done);
      if (!defined $wrote) {
        next if $! == EINTR;
        return 0;    # our own reader left: nothing more can be shown
      }
      $done += $wrote;
    }
  }
}

# Until the pipe's end, or until the command has ended though a writer is left.
my $status;
for (;;) {
  my $bits = '';
  vec($bits, fileno($reader), 1) = 1;
  select($bits, undef, undef, 0.05);
  last unless copy_available();
  if (waitpid($pid, WNOHANG) == $pid) {
    $status = $?;
    copy_available();    # what it wrote before it ended is all in the pipe by now
    last;
  }
}
if (!defined $status) {
  waitpid($pid, 0);
  $status = $?;
}

if ($status & 127) {
  $SIG{$_} = 'DEFAULT' for qw(INT QUIT TERM HUP);
  kill $status & 127, $$;
  exit(128 + ($status & 127));
}
exit($status >> 8);
